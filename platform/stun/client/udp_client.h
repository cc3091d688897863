#pragma once

#include <chrono>
#include <map>
#include <memory>

#include <QtCore/QByteArray>

#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/socket/socket_address.h"
#include "platform/socket/system_error.h"
#include "platform/socket/udp_socket.h"
#include "platform/stun/message.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"

namespace vela::stun {

/**
 * STUN client over UDP to one server.
 *
 * Retransmission follows RFC 5389, section 7.2.1: the request is sent, then sent again after RTO,
 * 2*RTO, 4*RTO, ... (RTO 500 ms by default), Rc = 7 sends in all; when no response has come Rm = 16
 * RTOs after the last send, the request completes with SystemError::timedOut. With the defaults
 * the sends go at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s and the request gives up at 39.5 s.
 *
 * Only datagrams from the server's address are taken as responses; anything else is dropped with a
 * debug line. The local socket is bound at construction (any address of the server's family,
 * port 0, unless another local address is given), so localAddress() is known at once.
 *
 * takeSocket() hands the UDP socket to another user (a UDT connection, for example): pending
 * requests complete with SystemError::interrupted and the client sends nothing afterwards
 * (requests fail with notConnected).
 *
 * Handlers run on the client's I/O thread, exactly once (the lifetime rule of
 * aio::BasicPollable): pleaseStopSync() and the destructor complete every pending request with
 * SystemError::interrupted before they return, and a request given to a stopped client completes
 * with interrupted at once. A handler may stop the client; an owner that may drop the client from
 * a handler owns it with deferred deletion. Public methods may be called from any thread.
 */
class UdpClient: public network::aio::BasicPollable
{
public:
    using RequestHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, Message)>;

    static constexpr std::chrono::milliseconds kDefaultRetransmissionTimeout{500};
    static constexpr int kDefaultMaxSendCount = 7; //< Rc
    static constexpr int kDefaultFinalTimeoutFactor = 16; //< Rm

    explicit UdpClient(
        const SocketAddress& serverAddress,
        const SocketAddress& localAddress = SocketAddress());
    ~UdpClient() override;

    void bindToAioThread(network::aio::AbstractAioThread* aioThread) override;

    /** RTO, Rc and Rm; set before sending. */
    void setRetransmissionParameters(
        std::chrono::milliseconds retransmissionTimeout, int maxSendCount, int finalTimeoutFactor);

    void sendRequest(Message request, RequestHandler handler);

    SocketAddress serverAddress() const { return m_serverAddress; }
    /** Address of the local socket; null once the socket has been taken or failed to bind. */
    SocketAddress localAddress() const;

    /**
     * Takes the UDP socket out (with no operation pending on it); call on the client's I/O thread.
     * Null when it has already been taken.
     */
    std::unique_ptr<network::UdpSocket> takeSocket();

protected:
    void stopWhileInAioThread() override;

private:
    struct PendingRequest
    {
        RequestHandler handler; //< called once with the outcome
        QByteArray datagram; //< the serialized request, resent as it is
        int sendCount = 0; //< sends done so far
        std::chrono::milliseconds nextTimeout{0}; //< wait after the latest send
        std::unique_ptr<network::aio::Timer> timer; //< retransmission / final time-out
    };

    void startReceiving();
    void onReceived(SystemError::ErrorCode errorCode, SocketAddress source, std::size_t size);
    void sendDatagram(const QByteArray& transactionId);
    void onRequestTimer(const QByteArray& transactionId);
    /** False when the handler has stopped the client. */
    bool completeRequest(const QByteArray& transactionId, SystemError::ErrorCode errorCode, Message response);
    void failAllRequests(SystemError::ErrorCode errorCode);

    const SocketAddress m_serverAddress; //< where requests go and answers come from
    std::unique_ptr<network::UdpSocket> m_socket; //< owned until takeSocket()
    mutable utils::KwMutex m_mutex; //< guards m_localAddress
    SocketAddress m_localAddress; //< of m_socket, null when there is no socket
    std::chrono::milliseconds m_retransmissionTimeout = kDefaultRetransmissionTimeout; //< RTO
    int m_maxSendCount = kDefaultMaxSendCount; //< Rc
    int m_finalTimeoutFactor = kDefaultFinalTimeoutFactor; //< Rm
    QByteArray m_readBuffer; //< reused for every datagram
    bool m_receiving = false; //< a receive is pending on m_socket
    std::map<QByteArray, PendingRequest> m_pendingRequests; //< by transaction id
};

} // namespace vela::stun
