#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <tuple>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "network/connection_server/base_stream_protocol_connection_embeddable.h"
#include "network/connection_server/stream_connection_holder.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/aio/basic_pollable.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/api/result_code.h"
#include "platform/hpm/client/mediator_address_publisher.h"
#include "platform/hpm/client/mediator_connector.h"
#include "platform/hpm/client/mediator_server_connection.h"
#include "platform/hpm/client/mediator_server_tcp_connection.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/client/udp_client.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"
#include "platform/utils/mutex.h"
#include "src/cloud/abstract_cloud_data_provider.h"

namespace vela::hpm {

namespace test {
class UdtStreamSocket;
class UdtStreamServerSocket;
} // namespace test

/** A STUN connection over a byte stream whose messages go to a handler of its owner. */
using StunStreamConnection = vela::network::server::BaseStreamProtocolConnectionEmbeddable<
    vela::stun::Message, vela::stun::MessageParser, vela::stun::MessageSerializer>;

/**
 * Plays a listening server of a cloud system against a mediator: registers over TCP, publishes
 * its HTTP endpoint, listens, acknowledges connection requests over UDP and then meets the
 * connecting peer in a UDT rendezvous over the very UDP socket the ack went from, answering the
 * peer's hole-punching SYN and tunnel-connection-chosen requests over STUN on that connection.
 *
 * Everything runs on the emulator's I/O thread; bind(), listen() and updateTcpAddresses() block the
 * calling thread, which must not be that thread.
 */
class MediaServerEmulator:
    public vela::network::aio::BasicPollable,
    public vela::network::server::StreamConnectionHolder<StunStreamConnection>
{
public:
    enum class ActionToTake: std::int32_t
    {
        ignoreIndication = 0,
        closeConnectionToMediator = 1,
        connectWithoutResponses = 2,
        ignoreSyn = 3,
        sendBadSynAck = 4,
        ignoreTunnelConnectionChosen = 5,
        proceedWithConnection = 6,
    };

    /** Session id of the deliberately wrong SYN answer (sendBadSynAck). */
    static constexpr char kBadSynAckSessionId[] = "hren";

    MediaServerEmulator(
        const SocketAddress& mediatorEndpoint,
        AbstractCloudDataProvider::System systemData,
        QByteArray serverId = QByteArray());
    ~MediaServerEmulator() override;

    void bindToAioThread(vela::network::aio::AbstractAioThread* aioThread) override;

    /** Starts the HTTP server and connects to the mediator; false when the HTTP server fails. */
    bool start(bool listenToConnectRequests = true);
    /** Publishes endpoint() to the mediator. */
    api::ResultCode bind();
    std::tuple<api::ResultCode, api::ListenResponse> listen() const;
    api::ResultCode updateTcpAddresses(std::list<SocketAddress> addresses);

    QByteArray serverId() const;
    void setServerId(QByteArray serverId);
    QByteArray fullName() const;
    const AbstractCloudDataProvider::System& systemData() const { return m_systemData; }

    /** The HTTP server's local address ("/api/moduleInformation", "/api/ping"). */
    SocketAddress endpoint() const;
    SocketAddress mediatorConnectionLocalAddress() const;
    /** Local address of the UDP socket that acks go from (and the rendezvous uses). */
    SocketAddress udpHolePunchingEndpoint() const;

    /** Installed before start(); the handlers run on the emulator's I/O thread. */
    void setOnConnectionRequestedHandler(std::function<ActionToTake(api::ConnectionRequestedEvent)> handler);
    void setConnectionAckResponseHandler(std::function<ActionToTake(api::ResultCode)> handler);

    void setCloudSystemIdForModuleInformation(boost::optional<QByteArray> cloudSystemId);
    /** Also what "/api/ping" reports as moduleGuid (read as a uuid). */
    void setServerIdForModuleInformation(boost::optional<QByteArray> serverId);

    /** Null after closeConnectionToMediator. */
    api::MediatorConnector* mediatorConnector() const { return m_mediatorConnector.get(); }
    std::shared_ptr<api::MediatorServerTcpConnection> mediatorConnection();

    /** Whether the STUN connection over UDT with the connecting peer is up. */
    bool isUdtConnectionEstablished() const;

    void closeConnection(SystemError::ErrorCode reason, StunStreamConnection* connection) override;

protected:
    void stopWhileInAioThread() override;

private:
    using UdpMediatorClient = api::MediatorServerConnection<vela::stun::UdpClient>;

    void onConnectionRequested(api::ConnectionRequestedEvent event);
    void onConnectionAckResponseReceived(api::ResultCode resultCode);
    void startRendezvous();
    void onUdtConnectDone(SystemError::ErrorCode errorCode);
    void onMessageReceived(vela::stun::Message message);
    void dropUdtSockets();

    std::unique_ptr<api::MediatorConnector> m_mediatorConnector; //< own connector: address and credentials
    vela_http::MessageDispatcher m_httpMessageDispatcher; //< serves "/api/moduleInformation" and "/api/ping"
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_httpServer; //< the emulator's HTTP endpoint
    const AbstractCloudDataProvider::System m_systemData; //< id, key, flag
    QByteArray m_serverId; //< given, or a new uuid; guarded by m_mutex
    std::shared_ptr<api::MediatorServerTcpConnection> m_serverConnection; //< TCP to the mediator, set by start()
    std::unique_ptr<UdpMediatorClient> m_udpMediatorClient; //< sends acks; its socket becomes the UDT one
    std::function<ActionToTake(api::ConnectionRequestedEvent)> m_onConnectionRequestedHandler; //< may be empty
    std::function<ActionToTake(api::ResultCode)> m_connectionAckResponseHandler; //< may be empty
    api::ConnectionRequestedEvent m_connectionRequestedData; //< the last connection request
    std::unique_ptr<test::UdtStreamSocket> m_udtStreamSocket; //< rendezvous connect in progress
    std::unique_ptr<test::UdtStreamServerSocket> m_udtStreamServerSocket; //< accepts on the same address
    /** STUN over the connected UDT socket; deleted on its thread, after its own call stack. */
    vela::network::aio::DeferredPtr<StunStreamConnection> m_stunPipeline;
    ActionToTake m_action = ActionToTake::proceedWithConnection; //< set by the ack response handler
    std::unique_ptr<vela::network::cloud::MediatorAddressPublisher> m_mediatorAddressPublisher; //< bind requests
    boost::optional<QByteArray> m_cloudSystemIdForModuleInformation; //< reported; guarded by m_mutex
    boost::optional<QByteArray> m_serverIdForModuleInformation; //< reported; guarded by m_mutex
    mutable vela::utils::KwMutex m_mutex; //< guards the ids read by other threads
    std::atomic<bool> m_udtConnected{false}; //< m_stunPipeline exists, for other threads
};

QString toString(MediaServerEmulator::ActionToTake action);

} // namespace vela::hpm
