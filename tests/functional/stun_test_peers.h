#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/hpm/api/result_code.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"

namespace vela::hpm::test {

/** The mediator's result code attribute of an answer (otherLogicError when it has none). */
api::ResultCode resultCodeOf(const vela::stun::Message& message);

/**
 * A listening server as the mediator sees it: one blocking STUN connection over TCP. A reader
 * thread sorts what arrives into answers (matched to requests by transaction id) and indications.
 */
class TcpStunPeer
{
public:
    TcpStunPeer() = default;
    ~TcpStunPeer();

    TcpStunPeer(const TcpStunPeer&) = delete;
    TcpStunPeer& operator=(const TcpStunPeer&) = delete;

    bool connect(const SocketAddress& mediator);
    /**
     * Connects to the HTTP endpoint and upgrades the connection at `path` to STUN; false unless
     * the answer is "101 Switching Protocols". STUN then flows as over a TCP connection.
     */
    bool connectThroughHttpTunnel(const SocketAddress& httpEndpoint, const QByteArray& path);
    /** Closes the connection (the mediator sees it go). */
    void close();

    /** Sends `request` and waits for its answer; none on time-out or a closed connection. */
    boost::optional<vela::stun::Message> request(
        const vela::stun::Message& request,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /** The next indication received; none on time-out. */
    boost::optional<vela::stun::Message> waitIndication(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /**
     * Waits for the next connectionRequested indication and acknowledges it over this connection
     * (udpHolePunching, UDP endpoint 192.0.2.1:7003); false when none came within `timeout`.
     */
    bool acknowledgeNextIndication(std::chrono::milliseconds timeout);

    /** Whether the connection has ended (closed by either side). */
    bool isClosed() const;

    /** Indications received and not taken yet. */
    std::size_t pendingIndications() const;

    /**
     * bind (with `endpoints`) and, when `listen`, listen, for system `systemId` and server
     * `serverId`; true when every answer is ok.
     */
    bool registerAndListen(
        const QByteArray& systemId,
        const QByteArray& serverId,
        const std::vector<SocketAddress>& endpoints,
        bool listen = true);

    /** The local address of the connection. */
    SocketAddress localAddress() const;

    /**
     * From now on registerAndListen() signs bind and listen with `key` (the system's
     * authentication key), and acknowledgeNextIndication() sends signed acks as the server
     * registered last, as servers do when the mediator runs with the cloud.
     */
    void setSigningKey(const QByteArray& key) { m_signingKey = key; }

private:
    /** Adds SystemId and ServerId of the last registration and signs, when a key is set. */
    void sign(vela::stun::Message* message, const QByteArray& systemId, const QByteArray& serverId) const;

    bool connectSocket(const SocketAddress& endpoint);
    void readLoop();

    int m_socket = -1; //< the connection; owned
    QByteArray m_signingKey; //< empty: requests are not signed
    QByteArray m_systemId; //< of the last registerAndListen()
    QByteArray m_serverId; //< of the last registerAndListen()
    std::thread m_reader; //< runs readLoop()
    QByteArray m_firstBytes; //< STUN bytes that came with the HTTP upgrade answer
    mutable std::mutex m_mutex; //< guards the members below
    std::condition_variable m_received; //< signalled on every message and at the end
    std::deque<vela::stun::Message> m_answers; //< responses not taken yet
    std::deque<vela::stun::Message> m_indications; //< indications not taken yet
    bool m_closed = false; //< the reader has stopped
};

/** A connecting client: one UDP socket on 127.0.0.1. */
class UdpStunClient
{
public:
    UdpStunClient();
    ~UdpStunClient();

    UdpStunClient(const UdpStunClient&) = delete;
    UdpStunClient& operator=(const UdpStunClient&) = delete;

    bool isOpen() const { return m_socket >= 0; }
    SocketAddress localAddress() const;

    bool send(const SocketAddress& to, const vela::stun::Message& message);
    /** The next message received; none on time-out. Answers to other requests are kept for later. */
    boost::optional<vela::stun::Message> receive(
        const QByteArray& transactionId, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /**
     * Sends `message` and waits for the answer with its transaction id, sending the same message
     * again every `retransmitInterval`, as a UDP client does, until `timeout` has passed.
     */
    boost::optional<vela::stun::Message> requestWithRetransmits(
        const SocketAddress& to,
        const vela::stun::Message& message,
        std::chrono::milliseconds retransmitInterval = std::chrono::milliseconds(500),
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /** Sends `message` and waits for the answer with its transaction id. */
    boost::optional<vela::stun::Message> request(
        const SocketAddress& to,
        const vela::stun::Message& message,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int m_socket = -1; //< owned
    QByteArray m_buffer; //< receive buffer, reused
    std::deque<vela::stun::Message> m_early; //< answers that came before they were asked for
};

} // namespace vela::hpm::test
