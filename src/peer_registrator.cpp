/*
 * Answers STUN requests from servers and clients, using the shared pool of servers and the table
 * of bound clients kept here under m_mutex. Server requests pass authenticateRequest() first and
 * then work on the pool entry of the identity it fills in. Client requests read the pool or, in
 * clientBind(), record a client. The two sides meet in both directions: listen() sends the server
 * an indication per client already bound, and clientBind() sends the new client's indication to
 * the connections the pool returns. Close handlers on client connections remove the binds again
 * through onClientConnectionClosed().
 */
#include "peer_registrator.h"

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {

PeerRegistrator::PeerRegistrator(
    const conf::Settings& settings,
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher,
    ListeningPeerPool* listeningPeerPool)
    :
    RequestProcessor(cloudData),
    m_settings(settings),
    m_listeningPeerPool(listeningPeerPool)
{
    using Connection = std::shared_ptr<vela::stun::AbstractServerConnection>;

    // The typed requests: parsed first, answered by the completion their handler receives.
    const auto withOutput =
        [this](auto handler) -> vela::stun::MessageDispatcher::MessageProcessor
        {
            // The processor keeps a raw `this` and a copy of the member pointer, so it stays
            // usable after the constructor returns but not after the object is gone.
            return
                [this, handler](Connection connection, vela::stun::Message message)
                {
                    processRequestWithOutput(handler, this, std::move(connection), std::move(message));
                };
        };

    // bind has its own lambda because it takes the raw message and sends its response itself; the
    // others have a typed request and a completion, which withOutput() supplies.
    const std::pair<int, vela::stun::MessageDispatcher::MessageProcessor> processors[] = {
        {api::toInt(api::MethodType::bind),
            [this](Connection connection, vela::stun::Message message)
            {
                bind(connection, std::move(message));
            }},
        {api::toInt(api::MethodType::listen), withOutput(&PeerRegistrator::listen)},
        {api::toInt(api::MethodType::getConnectionState), withOutput(&PeerRegistrator::checkOwnState)},
        {api::toInt(api::MethodType::resolveDomain), withOutput(&PeerRegistrator::resolveDomain)},
        {api::toInt(api::MethodType::resolvePeer), withOutput(&PeerRegistrator::resolvePeer)},
        {api::toInt(api::MethodType::clientBind), withOutput(&PeerRegistrator::clientBind)},
    };

    // The loop stops at the first refusal and undoes nothing: if resolveDomain is refused, bind,
    // listen and getConnectionState stay registered, while resolvePeer and clientBind are not
    // tried.
    bool result = true;
    for (const auto& [method, processor]: processors)
    {
        result = dispatcher->registerRequestProcessor(method, processor);
        if (!result)
            break;
    }
    if (!result)
    {
        vela::utils::assertionFailed(
            QStringLiteral("../src/peer_registrator"), 89, QStringLiteral("result"),
            QStringLiteral("[%1] %2").arg(
                QString::fromLatin1(__PRETTY_FUNCTION__),
                QStringLiteral("Could not register one of processors")));
    }
}

PeerRegistrator::~PeerRegistrator() = default;

//-------------------------------------------------------------------------------------------------
// Server requests.

void PeerRegistrator::bind(const ConnectionPtr& connection, vela::stun::Message message)
{
    // The transport is checked before authentication, so a request over another transport is
    // refused without looking at its credentials.
    if (connection->transportProtocol() != vela::network::TransportProtocol::tcp)
    {
        sendErrorResponse(
            connection, message.header, api::ResultCode::badTransport,
            vela::stun::attrs::ErrorCode::kBadRequest, "Only tcp is allowed for bind request");
        return;
    }

    // When authentication fails this method sends nothing itself; an error answer can come only
    // from authenticateRequest(), which gets the connection for that.
    MediaserverData key;
    if (!authenticateRequest(connection, message, &key))
        return;

    // The locker lives to the end of the method, so other users of this entry see the endpoints
    // either before the bind or after it, not half replaced.
    auto peerDataLocker = m_listeningPeerPool->insertAndLockPeerData(connection, key);
    auto& peerData = peerDataLocker.value();
    // A bind replaces the whole list. A server that had two endpoints and binds again without the
    // attribute ends with none, and resolvePeer() then leaves endpoints out of its answer.
    if (const auto endpointList = message.getAttribute<vela::stun::extension::attrs::PublicEndpointList>())
        peerData.endpoints = endpointList->get();
    else
        peerData.endpoints.clear();

    VELA_DEBUG(this, "Peer %2.%3 succesfully bound, endpoints=%4",
        key.systemId, key.serverId, utils::containerString(peerData.endpoints));

    // Handed to the connection while the entry is still locked; sending never runs close handlers inline.
    sendSuccessResponse(connection, message.header);
}

void PeerRegistrator::listen(
    const ConnectionPtr& connection,
    api::ListenRequest /*request*/,
    vela::stun::Message message,
    std::function<void(api::ResultCode, api::ListenResponse)> completionHandler)
{
    if (connection->transportProtocol() != vela::network::TransportProtocol::tcp)
    {
        completionHandler(api::ResultCode::badTransport, api::ListenResponse());
        return;
    }

    MediaserverData key;
    if (!authenticateRequest(connection, message, &key))
        return;

    // Filled under the lock but sent after it is released, so no indication is sent while m_mutex
    // is held.
    std::vector<vela::stun::Message> indications;
    {
        // Held over both the copy of the clients and the insertion into the pool. clientBind()
        // does its insertion and its copy of the connections under the same mutex, so whichever
        // runs second sees the other; with separate locks each could miss the other and no
        // indication would go out.
        KwMutexLocker locker(&m_mutex);
        indications.reserve(m_boundClients.size());
        for (const auto& [clientId, info]: m_boundClients)
            indications.push_back(makeIndication(clientId, info));

        // Keyed by the identity that authentication verified, never by what the record claims.
        auto peerDataLocker = m_listeningPeerPool->insertAndLockPeerData(connection, key);
        auto& peerData = peerDataLocker.value();
        // This flag is what checkOwnState() reports as listening and what makes resolvePeer()
        // offer connection methods; bind() leaves it alone.
        peerData.isListening = true;
        peerData.connectionMethods |= api::ConnectionMethod::udpHolePunching;

        VELA_DEBUG(this, "Peer %1.%2 started to listen", key.serverId, key.systemId);
        // The pool's lock goes first, then m_mutex.
    }

    api::ListenResponse response;
    const QString& trafficRelayUrl = m_settings.trafficRelay().url;
    // An empty URL means no relay is configured, and the field is then left unset instead of being
    // sent empty.
    if (!trafficRelayUrl.isEmpty())
        response.trafficRelayUrl = trafficRelayUrl.toUtf8();
    if (m_settings.stun().keepAliveOptions)
        response.keepAliveOptions = m_settings.stun().keepAliveOptions;
    response.cloudConnectOptions = m_settings.general().cloudConnectOptions;
    completionHandler(api::ResultCode::ok, std::move(response));

    // Comes after the completion, so the listen answer is handed over before the first indication.
    for (auto& indication: indications)
        connection->sendMessage(std::move(indication), nullptr);
}

void PeerRegistrator::checkOwnState(
    const ConnectionPtr& connection,
    api::GetConnectionStateRequest /*request*/,
    vela::stun::Message message,
    std::function<void(api::ResultCode, api::GetConnectionStateResponse)> completionHandler)
{
    MediaserverData key;
    if (!authenticateRequest(connection, message, &key))
        return;

    api::GetConnectionStateResponse response;
    // A server that has bound but not listened gets the same answer as one absent from the pool:
    // ok with the response's default state, not an error.
    const auto peerDataLocker = m_listeningPeerPool->findAndLockPeerDataByHostName(key.hostName());
    if (peerDataLocker && peerDataLocker->value().isListening)
        response.state = api::GetConnectionStateResponse::State::listening;

    // Answered while the entry is still locked.
    completionHandler(api::ResultCode::ok, std::move(response));
}

//-------------------------------------------------------------------------------------------------
// Client requests.

void PeerRegistrator::resolveDomain(
    const ConnectionPtr& connection,
    api::ResolveDomainRequest request,
    vela::stun::Message /*message*/,
    std::function<void(api::ResultCode, api::ResolveDomainResponse)> completionHandler)
{
    const auto peers = m_listeningPeerPool->findPeersBySystemId(request.domainName);
    // No match is reported as notFound, so an ok answer carries at least one host name.
    if (peers.empty())
    {
        VELA_VERBOSE(this, "Could not resolve domain %1. client address: %2",
            request.domainName, connection->getSourceAddress());
        completionHandler(api::ResultCode::notFound, api::ResolveDomainResponse());
        return;
    }

    api::ResolveDomainResponse response;
    for (const auto& peer: peers)
        response.hostNames.push_back(peer.hostName());

    VELA_VERBOSE(this, "Successfully resolved domain %1 (requested from %2), hostNames=%3",
        request.domainName, connection->getSourceAddress(), utils::containerString(response.hostNames));
    completionHandler(api::ResultCode::ok, std::move(response));
}

void PeerRegistrator::resolvePeer(
    const ConnectionPtr& connection,
    api::ResolvePeerRequest request,
    vela::stun::Message /*message*/,
    std::function<void(api::ResultCode, api::ResolvePeerResponse)> completionHandler)
{
    const auto peerDataLocker = m_listeningPeerPool->findAndLockPeerDataByHostName(request.hostName);
    if (!peerDataLocker)
    {
        VELA_VERBOSE(this, "Could not resolve host %1. client address: %2",
            request.hostName, connection->getSourceAddress());
        completionHandler(api::ResultCode::notFound, api::ResolvePeerResponse());
        return;
    }

    const auto& peerData = peerDataLocker->value();
    api::ResolvePeerResponse response;
    if (!peerData.endpoints.empty())
        response.endpoints = peerData.endpoints;
    // A server that has only bound still resolves with ok, but its connectionMethods keep the
    // default value.
    if (peerData.isListening)
    {
        // Built from constants and not from peerData.connectionMethods, so a flag added to the
        // entry in listen() does not reach clients unless it is added here too.
        response.connectionMethods =
            api::ConnectionMethod::udpHolePunching
            | api::ConnectionMethod::proxy;
    }

    VELA_VERBOSE(this, "Successfully resolved host %1 (requested from %2)",
        peerData.toString(), connection->getSourceAddress());

    // Answered while the entry is still locked.
    completionHandler(api::ResultCode::ok, std::move(response));
}

void PeerRegistrator::clientBind(
    const ConnectionPtr& connection,
    api::ClientBindRequest request,
    vela::stun::Message /*message*/,
    std::function<void(api::ResultCode, api::ClientBindResponse)> completionHandler)
{
    const SocketAddress sourceAddress = connection->getSourceAddress();
    // Captures by reference, so it may be used only during this call. It returns nothing, which
    // allows the `return reject(...)` form below.
    const auto reject =
        [&](api::ResultCode code)
        {
            VELA_VERBOSE(this, "Reject client bind (requested from %1): %2", sourceAddress, code);
            completionHandler(code, api::ClientBindResponse());
        };

    // Checked before the endpoints: a client from a non-local address with an empty list gets
    // notAuthorized, not badRequest.
    if (!sourceAddress.address().isLocal())
        return reject(api::ResultCode::notAuthorized);
    if (request.tcpReverseEndpoints.empty())
        return reject(api::ResultCode::badRequest);

    const QByteArray clientId = request.originatingPeerId;
    vela::stun::Message indication;
    std::vector<WeakConnection> serverConnections;
    bool isCloseHandlerNeeded = false;
    {
        KwMutexLocker locker(&m_mutex);

        // Creates the entry or reuses the one with this id, so the last bind wins and replaces
        // both the connection and the endpoints.
        auto& info = m_boundClients[clientId];
        info.connection = connection;
        info.tcpReverseEndpoints = std::move(request.tcpReverseEndpoints);

        VELA_DEBUG(this, "Successfully bound client %1 with tcpReverseEndpoints=%2 (requested from %3)",
            clientId, utils::containerString(info.tcpReverseEndpoints), sourceAddress);

        // Built before the mutex is released because info refers into m_boundClients, where a
        // close handler could erase the entry.
        indication = makeIndication(clientId, info);
        serverConnections = m_listeningPeerPool->getAllConnections();

        // One close handler per (client, connection): binding again on the same connection adds none.
        // Connections that went away without running their handlers are forgotten here.
        for (auto it = m_clientCloseHandlers.lower_bound(std::make_pair(clientId, WeakConnection()));
            it != m_clientCloseHandlers.end() && it->first == clientId;)
        {
            // Moves past a live pair, or takes the successor erase() returns, since an erased
            // iterator cannot be advanced.
            it = it->second.expired() ? m_clientCloseHandlers.erase(it) : std::next(it);
        }
        // False when the pair is already there. Binding twice on connection X and once on Y gives
        // true, false, true, so two handlers in all.
        isCloseHandlerNeeded = m_clientCloseHandlers.emplace(clientId, WeakConnection(connection)).second;
    }

    if (isCloseHandlerNeeded)
    {
        // Added after m_mutex is released, because the handler takes that mutex. It captures a
        // weak pointer since a shared one, stored in the connection's own handler, would keep the
        // connection alive.
        connection->addOnConnectionCloseHandler(
            [this, clientId, weakConnection = WeakConnection(connection)]()
            {
                onClientConnectionClosed(clientId, weakConnection);
            });
    }

    api::ClientBindResponse response;
    if (m_settings.stun().keepAliveOptions)
        response.keepAliveOptions = m_settings.stun().keepAliveOptions;
    completionHandler(api::ResultCode::ok, std::move(response));

    for (const auto& weakServerConnection: serverConnections)
    {
        // A server may have disconnected since the list was copied; lock() then gives null and it
        // is skipped.
        if (const auto serverConnection = weakServerConnection.lock())
            serverConnection->sendMessage(indication, nullptr);
    }
}

void PeerRegistrator::onClientConnectionClosed(const QByteArray& clientId, const WeakConnection& connection)
{
    KwMutexLocker locker(&m_mutex);

    // Removed even when the bind has moved to another connection, as this pair's handler has now
    // run.
    m_clientCloseHandlers.erase(std::make_pair(clientId, connection));

    const auto it = m_boundClients.find(clientId);
    if (it == m_boundClients.end())
        return;
    // Compared by identity: the client may have bound again on another connection since.
    const auto& stored = it->second.connection;
    // Neither ordering before the other means the same owner, which works for expired pointers
    // too. If a client bound on X and then on Y, the close of X finds Y stored and keeps the bind;
    // the close of Y erases it.
    if (stored.owner_before(connection) || connection.owner_before(stored))
        return;

    VELA_DEBUG(this, "Client %1 has disconnected", clientId);
    m_boundClients.erase(it);
}

// Takes no lock itself: listen() and clientBind() call it with m_mutex held, since their info
// lives in m_boundClients.
vela::stun::Message PeerRegistrator::makeIndication(const QByteArray& clientId, const ClientBindInfo& info) const
{
    api::ConnectionRequestedEvent event;
    event.originatingPeerId = clientId;
    event.tcpReverseEndpointList = info.tcpReverseEndpoints;
    event.connectionMethods = api::ConnectionMethod::reverseConnect;
    // The cast copies just the api::ConnectionParameters part of the settings into the event.
    event.params = static_cast<const api::ConnectionParameters&>(m_settings.connectionParameters());
    event.isClientBindIndication = true;

    vela::stun::Message message(vela::stun::Header(
        vela::stun::MessageClass::indication, api::toInt(api::MethodType::connectionRequested)));
    event.serialize(&message);
    return message;
}

//-------------------------------------------------------------------------------------------------
// Report.

data::ListeningPeers PeerRegistrator::getListeningPeers() const
{
    data::ListeningPeers result;
    // Read before m_mutex is taken, so systems and clients are two separate snapshots and may
    // differ by a change made in between.
    result.systems = m_listeningPeerPool->getListeningPeers().systems;

    KwMutexLocker locker(&m_mutex);
    for (const auto& [clientId, info]: m_boundClients)
    {
        data::BoundClient client;
        // A client whose connection is gone but whose bind is not yet erased is still listed, with
        // connectionEndpoint left at its default.
        if (const auto connection = info.connection.lock())
            client.connectionEndpoint = connection->getSourceAddress().toString();
        for (const auto& endpoint: info.tcpReverseEndpoints)
            client.tcpReverseEndpoints.push_back(endpoint.toString());
        // The first id in id order wins when two give the same text.
        result.clients.emplace(data::idToText(clientId), std::move(client));
    }
    return result;
}

} // namespace vela::hpm
