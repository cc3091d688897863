/*
 * Emulates a server that registers with a mediator and lets a remote peer reach it through UDP
 * hole punching. After start(), bind() and listen(), a connection request from the mediator passes
 * through onConnectionRequested(), the UDP ack, startRendezvous() and onUdtConnectDone() to
 * onMessageReceived(), which answers the peer's STUN requests. Two installable handlers choose at
 * which stage the exchange stops or goes wrong; the choice made after the ack is kept in m_action.
 * Connection state lives on one I/O thread, to which calls from elsewhere are dispatched, while
 * the ids shared with other threads are guarded by m_mutex.
 */
#include "src/test_support/mediaserver_emulator.h"

#include <future>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/tunnel_connection_chosen_response.h"
#include "platform/hpm/api/udp_hole_punching_syn_response.h"
#include "platform/hpm/client/make_sync_call.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "platform/utils/uuid.h"
#include "src/test_support/api_module_information_handler.h"
#include "src/test_support/api_ping_handler.h"
#include "src/test_support/udt_stream_server_socket.h"
#include "src/test_support/udt_stream_socket.h"

namespace vela::hpm {

namespace {

constexpr int kHttpBacklog = 128;
constexpr int kUdtBacklog = 16;

/**
 * Runs `func` on the object's I/O thread and waits for its value; `fallback` when the object has
 * stopped and the call was dropped.
 */
template<typename T, typename Func>
T callInAioThread(const vela::network::aio::BasicPollable* object, Func func, T fallback)
{
    // The promise sits in a shared_ptr because std::promise can only be moved, which would make
    // the lambda impossible to copy. T is deduced from fallback alone, so callers pass exactly the
    // type they want back.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    const_cast<vela::network::aio::BasicPollable*>(object)->dispatch(
        [promise, func = std::move(func)]() mutable { promise->set_value(func()); });
    try
    {
        return future.get();
    }
    catch (const std::future_error&)
    {
        return fallback;
    }
}

} // namespace

QString toString(MediaServerEmulator::ActionToTake action)
{
    using Action = MediaServerEmulator::ActionToTake;
    switch (action)
    {
        case Action::ignoreIndication: return QStringLiteral("ignoreIndication");
        case Action::closeConnectionToMediator: return QStringLiteral("closeConnectionToMediator");
        case Action::connectWithoutResponses: return QStringLiteral("connectWithoutResponses");
        case Action::ignoreSyn: return QStringLiteral("ignoreSyn");
        case Action::sendBadSynAck: return QStringLiteral("sendBadSynAck");
        case Action::ignoreTunnelConnectionChosen: return QStringLiteral("ignoreTunnelConnectionChosen");
        case Action::proceedWithConnection: return QStringLiteral("proceedWithConnection");
    }
    return QString::number(static_cast<int>(action));
}

// Members are initialised in the order the class declares them, and that order matters: the
// dispatcher exists before the HTTP server that takes its address, the connector before the UDP
// client that points to it, and m_serverId before the copy reported over HTTP. An empty serverId
// is replaced with a new uuid.
MediaServerEmulator::MediaServerEmulator(
    const SocketAddress& mediatorEndpoint,
    AbstractCloudDataProvider::System systemData,
    QByteArray serverId)
    :
    m_mediatorConnector(std::make_unique<api::MediatorConnector>()),
    m_httpServer(std::make_unique<vela_http::HttpStreamSocketServer>(
        nullptr, &m_httpMessageDispatcher, false, vela::network::NatTraversalSupport::disabled)),
    m_systemData(std::move(systemData)),
    m_serverId(serverId.isEmpty()
        ? vela::utils::KwUuid::createUuid().toSimpleByteArray()
        : std::move(serverId)),
    m_udpMediatorClient(std::make_unique<UdpMediatorClient>(m_mediatorConnector.get(), mediatorEndpoint)),
    m_cloudSystemIdForModuleInformation(m_systemData.id),
    m_serverIdForModuleInformation(m_serverId)
{
    // The factory reads the ids under the lock each time it runs instead of capturing them now, so
    // a value given to the setters later appears in the handlers created after it.
    m_httpMessageDispatcher.registerRequestProcessor(
        QLatin1String(ApiModuleInformationHandler::kPath),
        std::function<std::unique_ptr<ApiModuleInformationHandler>()>(
        [this]()
        {
            vela::utils::KwMutexLocker lock(&m_mutex);
            return std::make_unique<ApiModuleInformationHandler>(
                m_cloudSystemIdForModuleInformation, m_serverIdForModuleInformation);
        }));
    m_httpMessageDispatcher.registerRequestProcessor(
        QLatin1String(ApiPingHandler::kPath),
        std::function<std::unique_ptr<ApiPingHandler>()>(
        [this]()
        {
            vela::utils::KwMutexLocker lock(&m_mutex);
            return std::make_unique<ApiPingHandler>(
                m_cloudSystemIdForModuleInformation, m_serverIdForModuleInformation);
        }));

    bindToAioThread(getAioThread());

    m_mediatorConnector->setMediatorUrl(api::MediatorConnector::makeUrl(mediatorEndpoint));
    m_mediatorConnector->setSystemCredentials(
        api::SystemCredentials(m_systemData.id, m_serverId, m_systemData.authKey));
}

MediaServerEmulator::~MediaServerEmulator()
{
    // Stopping belongs in this destructor and not in a base one: by then the members would be gone
    // and the override of stopWhileInAioThread() could no longer be reached.
    pleaseStopSync();
}

// Keeps the emulator and its parts on one thread, which is why their callbacks can use its fields
// without locks. Several parts exist only from start() or a rendezvous on, hence the null checks;
// code that creates one later must bind it itself, as start() and startRendezvous() do.
void MediaServerEmulator::bindToAioThread(vela::network::aio::AbstractAioThread* aioThread)
{
    vela::network::aio::BasicPollable::bindToAioThread(aioThread);
    if (m_httpServer)
        m_httpServer->bindToAioThread(aioThread);
    if (m_serverConnection)
        m_serverConnection->bindToAioThread(aioThread);
    if (m_udpMediatorClient)
        m_udpMediatorClient->bindToAioThread(aioThread);
    if (m_udtStreamSocket)
        m_udtStreamSocket->bindToAioThread(aioThread);
    if (m_udtStreamServerSocket)
        m_udtStreamServerSocket->bindToAioThread(aioThread);
    if (m_stunPipeline)
        m_stunPipeline->bindToAioThread(aioThread);
    if (m_mediatorAddressPublisher)
        m_mediatorAddressPublisher->bindToAioThread(aioThread);
}

bool MediaServerEmulator::start(bool listenToConnectRequests)
{
    // Port 0 lets the system choose a free port, so several emulators can run side by side; bind()
    // later publishes the port chosen.
    if (!m_httpServer->bind(SocketAddress(HostAddress::localhost, 0))
        || !m_httpServer->listen(kHttpBacklog))
    {
        VELA_DEBUG(this, "Failed to start HTTP server. %1", SystemError::getLastOSErrorText());
        return false;
    }

    // The connection and the publisher are used on the I/O thread, so they are created there. A
    // result of true means that the objects are set up, not that the mediator has answered.
    return callInAioThread(
        this,
        [this, listenToConnectRequests]()
        {
            m_serverConnection = m_mediatorConnector->systemConnection();
            m_serverConnection->bindToAioThread(getAioThread());
            // Without this handler no connection request reaches onConnectionRequested(), so the
            // emulator sends no acks and starts no rendezvous.
            if (listenToConnectRequests)
            {
                m_serverConnection->setOnConnectionRequestedHandler(
                    [this](api::ConnectionRequestedEvent event) { onConnectionRequested(std::move(event)); });
            }

            auto publisherConnection = m_mediatorConnector->systemConnection();
            publisherConnection->bindToAioThread(getAioThread());
            m_mediatorAddressPublisher =
                std::make_unique<vela::network::cloud::MediatorAddressPublisher>(std::move(publisherConnection));
            m_mediatorAddressPublisher->bindToAioThread(getAioThread());
            return true;
        },
        false);
}

api::ResultCode MediaServerEmulator::bind()
{
    return updateTcpAddresses({endpoint()});
}

std::tuple<api::ResultCode, api::ListenResponse> MediaServerEmulator::listen() const
{
    VELA_ASSERT(!isInSelfAioThread());
    // Takes a shared_ptr copy on the I/O thread, so the connection object outlives the wait below
    // even if the emulator drops m_serverConnection meanwhile. A null copy means that start() has
    // not run or the connection was given up.
    const std::shared_ptr<api::MediatorServerTcpConnection> connection = callInAioThread(
        this, [this]() { return m_serverConnection; }, std::shared_ptr<api::MediatorServerTcpConnection>());
    if (!connection)
        return std::make_tuple(api::ResultCode::networkError, api::ListenResponse());

    const api::ListenRequest request(m_systemData.id, serverId());
    try
    {
        return api::makeSyncCall<api::ResultCode, api::ListenResponse>(
            std::function<void(std::function<void(api::ResultCode, api::ListenResponse)>)>(
                [&connection, &request](std::function<void(api::ResultCode, api::ListenResponse)> handler)
                {
                    connection->listen(request, std::move(handler));
                }));
    }
    catch (const std::future_error&)
    {
        // The connection was stopped with the request pending (its handler dropped).
        return std::make_tuple(api::ResultCode::networkError, api::ListenResponse());
    }
}

api::ResultCode MediaServerEmulator::updateTcpAddresses(std::list<SocketAddress> addresses)
{
    VELA_ASSERT(!isInSelfAioThread());
    auto promise = std::make_shared<std::promise<api::ResultCode>>();
    auto future = promise->get_future();
    dispatch(
        [this, addresses = std::move(addresses), promise]() mutable
        {
            if (!m_mediatorAddressPublisher)
            {
                promise->set_value(api::ResultCode::networkError);
                return;
            }
            m_mediatorAddressPublisher->updateAddresses(
                std::move(addresses),
                [promise](api::ResultCode resultCode) { promise->set_value(resultCode); });
        });
    // The emulator may be stopped with the request pending: the promise is then broken.
    try
    {
        return future.get();
    }
    catch (const std::future_error&)
    {
        return api::ResultCode::networkError;
    }
}

QByteArray MediaServerEmulator::serverId() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    return m_serverId;
}

// Replaces the id and the connector's credentials under one lock, so serverId() can't return the
// new id before the credentials have followed. The id reported over HTTP is separate: after a
// change from "s1" to "s2" it stays "s1" until setServerIdForModuleInformation() is called.
void MediaServerEmulator::setServerId(QByteArray serverId)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_serverId = std::move(serverId);
    if (m_mediatorConnector)
    {
        m_mediatorConnector->setSystemCredentials(
            api::SystemCredentials(m_systemData.id, m_serverId, m_systemData.authKey));
    }
}

QByteArray MediaServerEmulator::fullName() const
{
    return serverId() + "." + m_systemData.id;
}

SocketAddress MediaServerEmulator::endpoint() const
{
    return m_httpServer ? m_httpServer->getLocalAddress() : SocketAddress();
}

SocketAddress MediaServerEmulator::mediatorConnectionLocalAddress() const
{
    return callInAioThread(
        this,
        [this]() { return m_serverConnection ? m_serverConnection->localAddress() : SocketAddress(); },
        SocketAddress());
}

// The address lasts only as long as the UDP client. startRendezvous() takes the client away, and
// from then on this returns an empty address until the next connection request creates a new
// client.
SocketAddress MediaServerEmulator::udpHolePunchingEndpoint() const
{
    return callInAioThread(
        this,
        [this]() { return m_udpMediatorClient ? m_udpMediatorClient->localAddress() : SocketAddress(); },
        SocketAddress());
}

void MediaServerEmulator::setOnConnectionRequestedHandler(
    std::function<ActionToTake(api::ConnectionRequestedEvent)> handler)
{
    // Stored through the I/O thread because onConnectionRequested() reads the handler there
    // without a lock.
    dispatch([this, handler = std::move(handler)]() mutable { m_onConnectionRequestedHandler = std::move(handler); });
}

void MediaServerEmulator::setConnectionAckResponseHandler(
    std::function<ActionToTake(api::ResultCode)> handler)
{
    dispatch([this, handler = std::move(handler)]() mutable { m_connectionAckResponseHandler = std::move(handler); });
}

void MediaServerEmulator::setCloudSystemIdForModuleInformation(boost::optional<QByteArray> cloudSystemId)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_cloudSystemIdForModuleInformation = std::move(cloudSystemId);
}

void MediaServerEmulator::setServerIdForModuleInformation(boost::optional<QByteArray> serverId)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_serverIdForModuleInformation = std::move(serverId);
}

std::shared_ptr<api::MediatorServerTcpConnection> MediaServerEmulator::mediatorConnection()
{
    if (!m_mediatorConnector)
        return nullptr;
    auto connection = m_mediatorConnector->systemConnection();
    connection->bindToAioThread(getAioThread());
    return connection;
}

bool MediaServerEmulator::isUdtConnectionEstablished() const
{
    return m_udtConnected;
}

void MediaServerEmulator::closeConnection(
    SystemError::ErrorCode reason, StunStreamConnection* connection)
{
    VELA_ASSERT(connection == m_stunPipeline.get());
    VELA_DEBUG(this, "STUN connection over UDT is closed. %1", SystemError::toString(reason));
    // A pointer other than the current pipeline must not clear the flag or delete a connection
    // that a newer rendezvous has set up.
    if (connection != m_stunPipeline.get())
        return;
    m_udtConnected = false;
    // Called by the connection itself: stopped now, deleted once its call stack has unwound.
    connection->pleaseStopSync();
    m_stunPipeline.reset();
}

void MediaServerEmulator::stopWhileInAioThread()
{
    // The UDP client points to the connector, so it is released while m_mediatorConnector still
    // exists. The HTTP server is stopped below but not deleted, so endpoint() still has an object
    // to ask.
    m_udpMediatorClient.reset();
    m_serverConnection.reset();
    m_mediatorAddressPublisher.reset();
    m_udtConnected = false;
    m_stunPipeline.reset();
    dropUdtSockets();
    if (m_httpServer)
        m_httpServer->pleaseStopSync();
}

void MediaServerEmulator::onConnectionRequested(api::ConnectionRequestedEvent event)
{
    // Copied before the event is moved into the handler below: startRendezvous() later needs the
    // UDP endpoints, and onMessageReceived() needs the session id. The ack is filled in before
    // that move for the same reason.
    m_connectionRequestedData = event;
    VELA_DEBUG(this, "Connection requested: session %1 from %2, UDP endpoints %3",
        event.connectSessionId, event.originatingPeerId,
        vela::utils::containerString(event.udpEndpointList));

    api::ConnectionAckRequest ack;
    ack.connectSessionId = event.connectSessionId;
    ack.connectionMethods = static_cast<api::ConnectionMethods>(api::ConnectionMethod::udpHolePunching);

    if (m_onConnectionRequestedHandler)
    {
        const ActionToTake action = m_onConnectionRequestedHandler(std::move(event));
        switch (action)
        {
            case ActionToTake::ignoreIndication:
                return;
            case ActionToTake::closeConnectionToMediator:
                // The UDP client signs with the connector's credentials: it goes with the connector.
                // The server connection is the one running this handler: it is released last.
            {
                auto serverConnection = std::move(m_serverConnection);
                m_mediatorAddressPublisher.reset();
                m_udpMediatorClient.reset();
                m_mediatorConnector.reset();
                serverConnection.reset();
                return;
            }
            case ActionToTake::proceedWithConnection:
                break;
            default:
                VELA_ASSERT(false, QStringLiteral("Unexpected action %1 in connection-requested handler")
                    .arg(toString(action)));
                break;
        }
    }

    // A previous rendezvous has taken the UDP client along with its socket, so a second connection
    // request needs a new one. The mediator's address now comes from the connector, as the
    // constructor's argument isn't stored. After closeConnectionToMediator the connector is null,
    // so the request gets no ack.
    if (!m_udpMediatorClient)
    {
        const boost::optional<SocketAddress> udpEndpoint =
            m_mediatorConnector ? m_mediatorConnector->udpEndpoint() : boost::none;
        if (!udpEndpoint)
        {
            VELA_WARNING(this, "Cannot acknowledge connection %1: the mediator's UDP address is unknown",
                ack.connectSessionId);
            return;
        }
        m_udpMediatorClient = std::make_unique<UdpMediatorClient>(m_mediatorConnector.get(), *udpEndpoint);
        m_udpMediatorClient->bindToAioThread(getAioThread());
    }

    m_udpMediatorClient->connectionAck(
        std::move(ack),
        [this](api::ResultCode resultCode) { onConnectionAckResponseReceived(resultCode); });
}

void MediaServerEmulator::onConnectionAckResponseReceived(api::ResultCode resultCode)
{
    VELA_DEBUG(this, "Connection ack answered: %1", resultCode);
    // Unlike the connection-requested handler, this one is required for a rendezvous: without it
    // the exchange ends at the ack.
    if (!m_connectionAckResponseHandler)
        return;
    const ActionToTake action = m_connectionAckResponseHandler(resultCode);
    if (action == ActionToTake::ignoreIndication || action == ActionToTake::closeConnectionToMediator)
        return;
    // Stored before the result is checked, so a failed ack changes m_action too, but leads no
    // further. The check for an empty endpoint list is also what makes front() in
    // startRendezvous() valid.
    m_action = action;

    if (resultCode != api::ResultCode::ok || m_connectionRequestedData.udpEndpointList.empty())
        return;
    startRendezvous();
}

void MediaServerEmulator::startRendezvous()
{
    if (!m_udpMediatorClient)
        return;

    // Ends an earlier attempt first, so at most one peer connection exists. A connect still in
    // progress is dropped, and an established STUN connection is released.
    dropUdtSockets();
    m_udtConnected = false;
    m_stunPipeline.reset();

    m_udtStreamSocket = std::make_unique<test::UdtStreamSocket>();
    m_udtStreamSocket->bindToAioThread(getAioThread());
    // The ack went from this UDP socket: its address is the one the peer was told to meet.
    // The client is released after this handler chain has unwound.
    std::unique_ptr<network::UdpSocket> udpSocket = m_udpMediatorClient->takeSocket();
    // Moving the client out leaves m_udpMediatorClient null, which later makes
    // onConnectionRequested() create a new one. The shared_ptr keeps the lambda copyable, and the
    // empty lambda exists just to hold the client until the I/O thread has left the client's own
    // callback.
    post([client = std::shared_ptr<UdpMediatorClient>(std::move(m_udpMediatorClient))]() {});

    // The steps run in this order and stop at the first failure. Rendezvous mode has to be set
    // before connecting: in it both peers connect to each other, and neither has to accept.
    // Non-blocking mode keeps the connect from holding up the I/O thread.
    bool prepared = m_udtStreamSocket->isValid()
        && m_udtStreamSocket->bindToUdpSocket(std::move(udpSocket))
        && m_udtStreamSocket->setNonBlockingMode(true)
        && m_udtStreamSocket->setRendezvous(true);
    if (prepared)
    {
        // The listening socket is bound second, because it takes its address from the stream
        // socket, which got it from the UDP socket. One UDP port thus serves both.
        m_udtStreamServerSocket = std::make_unique<test::UdtStreamServerSocket>();
        m_udtStreamServerSocket->bindToAioThread(getAioThread());
        prepared = m_udtStreamServerSocket->bind(m_udtStreamSocket->getLocalAddress())
            && m_udtStreamServerSocket->listen(kUdtBacklog);
    }
    if (!prepared)
    {
        VELA_DEBUG(this, "Failed to prepare UDT sockets. %1", test::lastUdtErrorText());
        dropUdtSockets();
        return;
    }

    // Only the first endpoint is tried: for the list {A, B} the connect goes to A, and a failure
    // doesn't move on to B.
    const SocketAddress target = m_connectionRequestedData.udpEndpointList.front();
    VELA_VERBOSE(this, "Starting rendezvous connect from %1 to %2",
        m_udtStreamSocket->getLocalAddress(), target);
    m_udtStreamSocket->connectAsync(
        target,
        [this](SystemError::ErrorCode errorCode) { onUdtConnectDone(errorCode); });
    m_udtStreamServerSocket->acceptAsync(
        [](SystemError::ErrorCode, std::unique_ptr<test::UdtStreamSocket> accepted)
        {
            // Only the rendezvous connection is used; anything accepted here is closed at once.
            accepted.reset();
        });
}

void MediaServerEmulator::onUdtConnectDone(SystemError::ErrorCode errorCode)
{
    // Checked first and left without touching a member, since m_udtStreamSocket may already be
    // null or belong to a newer attempt.
    if (errorCode == SystemError::interrupted)
        return; //< the UDT socket is dropped (a new rendezvous, or the emulator stops)
    if (errorCode != SystemError::noError)
    {
        VELA_DEBUG(this, "UDT rendezvous connect has failed. %1", SystemError::toString(errorCode));
        return;
    }

    // The peer address is logged before the next line gives the socket away; after that
    // m_udtStreamSocket is null and the STUN connection owns the UDT socket.
    VELA_DEBUG(this, "UDT connection to %1 is established", m_udtStreamSocket->getForeignAddress());
    m_stunPipeline.reset(new StunStreamConnection(this, std::move(m_udtStreamSocket)));
    m_stunPipeline->bindToAioThread(getAioThread());
    m_stunPipeline->setMessageHandler(
        [this](vela::stun::Message message) { onMessageReceived(std::move(message)); });
    m_udtConnected = true;
    m_stunPipeline->startReadingConnection();
}

void MediaServerEmulator::onMessageReceived(vela::stun::Message message)
{
    // The order of the enum values matters here. Values 0 to 3, up to ignoreSyn, answer nothing.
    // With sendBadSynAck (4) the SYN gets an answer with the wrong session id, with
    // ignoreTunnelConnectionChosen (5) a correct one; in both cases the tunnel-connection-chosen
    // request stays unanswered, because its branch demands exactly proceedWithConnection (6).
    if (message.header.messageClass != vela::stun::MessageClass::request
        || static_cast<int>(m_action) <= static_cast<int>(ActionToTake::ignoreSyn)
        || !m_stunPipeline)
    {
        return;
    }

    if (message.header.method == api::UdpHolePunchingSynResponse::kMethod)
    {
        api::UdpHolePunchingSynResponse response;
        response.connectSessionId = m_action == ActionToTake::sendBadSynAck
            ? QByteArray(kBadSynAckSessionId)
            : m_connectionRequestedData.connectSessionId;
        VELA_DEBUG(this, "Answering SYN of session %1 with session id %2",
            m_connectionRequestedData.connectSessionId, response.connectSessionId);
        vela::stun::Message answer(vela::stun::Header(
            vela::stun::MessageClass::successResponse, response.method(), message.header.transactionId));
        response.serialize(&answer);
        m_stunPipeline->sendMessage(std::move(answer));
    }
    else if (message.header.method == api::TunnelConnectionChosenResponse::kMethod
        && m_action == ActionToTake::proceedWithConnection)
    {
        api::TunnelConnectionChosenResponse response;
        VELA_DEBUG(this, "Answering tunnel-connection-chosen of session %1",
            m_connectionRequestedData.connectSessionId);
        vela::stun::Message answer(vela::stun::Header(
            vela::stun::MessageClass::successResponse, response.method(), message.header.transactionId));
        response.serialize(&answer);
        m_stunPipeline->sendMessage(std::move(answer));
    }
}

// Leaves m_stunPipeline alone: once connected, the UDT socket belongs to it, so callers that want
// the peer connection gone reset both.
void MediaServerEmulator::dropUdtSockets()
{
    m_udtStreamSocket.reset();
    m_udtStreamServerSocket.reset();
}

} // namespace vela::hpm
