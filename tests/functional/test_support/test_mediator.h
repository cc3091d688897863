#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/udp_server.h"

namespace vela::hpm::test {

/**
 * A small mediator side for the tests of the emulated server and of the client side: it checks
 * the signature of server requests with one system's key, remembers bind and listen, and relays
 * a UDP connect to the listening server as a connectionRequested indication, answering the
 * client once the server's ack has come (with the ack's source address as the server's UDP
 * endpoint). Other requests are answered by the dispatcher's defaults.
 */
class TestMediator
{
public:
    struct Ack
    {
        api::ConnectionAckRequest request; //< as received
        SocketAddress source; //< where it came from
    };

    TestMediator(QByteArray systemId, QByteArray authKey);
    ~TestMediator();

    SocketAddress endpoint() const { return m_tcpServer->getLocalAddress(); }

    /** Sends a connectionRequested indication on the latest listen connection. */
    bool sendConnectionRequested(const api::ConnectionRequestedEvent& event);

    /** Blocks until `count` binds / listens / acks have come (20 s at most); false on time-out. */
    bool waitForBinds(std::size_t count);
    bool waitForListens(std::size_t count);
    bool waitForAcks(std::size_t count);

    std::vector<SocketAddress> lastBoundEndpoints();
    std::vector<Ack> acks();

private:
    bool authenticate(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const vela::stun::Message& request);
    void onBind(std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message request);
    void onListen(std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message request);
    void onAck(std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message request);
    void onConnect(std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message request);
    void onConnectionResult(std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message request);
    bool waitFor(std::function<bool()> condition);

    const QByteArray m_systemId; //< the only system known
    const QByteArray m_authKey; //< its key
    vela::stun::MessageDispatcher m_dispatcher; //< the handlers below
    std::unique_ptr<vela::stun::SocketServer> m_tcpServer; //< servers' connections
    std::unique_ptr<vela::stun::UdpServer> m_udpServer; //< acks and clients, same port

    std::mutex m_mutex; //< guards the members below
    std::condition_variable m_condition; //< signals every change
    std::size_t m_bindCount = 0; //< accepted binds
    std::size_t m_listenCount = 0; //< accepted listens
    std::vector<SocketAddress> m_lastBoundEndpoints; //< of the latest bind
    std::weak_ptr<vela::stun::AbstractServerConnection> m_listeningConnection; //< latest listen
    std::vector<Ack> m_acks; //< in arrival order
    struct PendingConnect
    {
        std::shared_ptr<vela::stun::AbstractServerConnection> connection; //< the client's
        vela::stun::Header header; //< of its request
    };
    std::map<QByteArray, PendingConnect> m_pendingConnects; //< by session id
};

} // namespace vela::hpm::test
