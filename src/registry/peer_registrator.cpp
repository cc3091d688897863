/*
 * Keeps track of servers and clients and answers requests about them: servers that bind or listen
 * go into the shared ListeningPeerPool, clients that bind go into m_boundClients. A server that
 * starts to listen is told of the live clients, and a newly bound client is announced to the
 * connected servers; m_mutex keeps the two from missing each other. Look-ups read the pool and,
 * with a ClusterNode, its directory; registrations and binds are then published too, and their
 * answers wait for that. A client's entry ends with its TCP connection or, over UDP, when its
 * sender's time runs out.
 */
#include "peer_registrator.h"

#include <algorithm>

#include "platform/hpm/api/attribute_types.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/endpoint_item.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "src/process/cluster_node.h"

namespace vela::hpm {

namespace {

/** The tag of the lines written when a cluster look-up answers (the registrator may be gone). */
const vela::utils::log::Tag& lookUpTag()
{
    static const vela::utils::log::Tag tag(QStringLiteral("vela::hpm::PeerRegistrator"));
    return tag;
}

} // namespace

// Registers the request processors and, in a cluster, the handlers for binds on other instances.
// clusterNode may be null, which means a single instance; dispatcher and listeningPeerPool are
// used without a check. The processors hold a plain pointer to this object, so the dispatcher must
// deliver nothing to it after its destruction.
PeerRegistrator::PeerRegistrator(
    const conf::Settings& settings,
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher,
    ListeningPeerPool* listeningPeerPool,
    ClusterNode* clusterNode)
    :
    RequestProcessor(cloudData, ReplayMemoryLimits::fromSettings(settings)),
    m_settings(settings),
    m_listeningPeerPool(listeningPeerPool),
    m_clusterNode(clusterNode)
{
    using Connection = std::shared_ptr<vela::stun::AbstractServerConnection>;

    // The typed requests: parsed first, answered by the completion their handler receives.
    const auto withOutput =
        [this](auto handler) -> vela::stun::MessageDispatcher::MessageProcessor
        {
            return
                [this, handler](Connection connection, vela::stun::Message message)
                {
                    processRequestWithOutput(handler, this, std::move(connection), std::move(message));
                };
        };

    // bind is the one request taken raw: it reads its attributes from the message and sends its
    // own responses. The others receive a parsed request and a completion handler.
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

    bool result = true;
    // Stops at the first method that cannot be registered; the ones before it stay registered.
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

    if (m_clusterNode)
    {
        m_clusterNode->clientBinds().setHandlers(
            [this](const cluster::ClusterClientBind& bind) { onRemoteClientBound(bind.clientId, bind.endpoints); },
            [this](const QByteArray& clientId, std::uint64_t sequence) { onClientMoved(clientId, sequence); });
    }
}

// Both sources of calls are shut off while the members still exist, because their handlers lock
// m_mutex and change the maps. The callbacks given to publish() and to the directory look-ups do
// not capture `this`, so they are not waited for.
PeerRegistrator::~PeerRegistrator()
{
    // When it returns no cluster handler of this object runs or will run.
    if (m_clusterNode)
        m_clusterNode->clientBinds().setHandlers(nullptr, nullptr);
    // When it returns the expiry handler neither runs nor will run.
    m_expiryTimer.pleaseStopSync();
}

//-------------------------------------------------------------------------------------------------
// Server requests.

void PeerRegistrator::logRegistration(
    const ConnectionPtr& connection, const MediaserverData& key, const ListeningPeerData& peerData)
{
    VELA_LOG_LIMITED(ListeningPeerPool::registrationLogKind(), vela::utils::log::Level::info, this,
        "Server registration: server %1, system %2, connection from %3, endpoints %4",
        vela::utils::log::printable(key.serverId), vela::utils::log::printable(key.systemId),
        connection->getSourceAddress(), utils::containerString(peerData.endpoints));
}

// Registers a server with the endpoints it lists. This alone does not make it a listening one;
// listen() does that. Nothing enters the pool until transport, identity and endpoint list have
// passed.
void PeerRegistrator::bind(const ConnectionPtr& connection, vela::stun::Message message)
{
    if (connection->transportProtocol() != vela::network::TransportProtocol::tcp)
    {
        logRefusedServerRequest(connection, message, "Only tcp is allowed for bind request");
        sendErrorResponse(
            connection, message.header, api::ResultCode::badTransport,
            vela::stun::attrs::ErrorCode::kBadRequest, "Only tcp is allowed for bind request");
        return;
    }

    MediaserverData key;
    if (!authenticateRequest(connection, message, &key))
        return;

    // The endpoints are read strictly: a list with an item that is not an endpoint is refused.
    std::vector<SocketAddress> endpoints;
    // The attribute is optional. Without it the server is registered with no endpoints, and a list
    // from an earlier bind is replaced by the empty one.
    if (const auto* raw = message.getAttribute<vela::stun::attrs::Unknown>(api::publicEndpointListAttribute))
    {
        if (!api::readEndpointItems(raw->rawValue(), api::PortZero::refused, &endpoints))
        {
            VELA_DEBUG(this, "Bind of %1.%2 from %3 refused: its PublicEndpointList is malformed",
                key.systemId, key.serverId, connection->getSourceAddress());
            logRefusedServerRequest(connection, message, "Attribute PublicEndpointList is malformed");
            sendErrorResponse(
                connection, message.header, api::ResultCode::badRequest,
                vela::stun::attrs::ErrorCode::kBadRequest, "Attribute PublicEndpointList is malformed");
            return;
        }
    }

    bool isNewRegistration = false;
    // The entry stays locked until peerDataLocker goes out of scope, so a look-up that locks it
    // sees either the old endpoint list or the new one. A repeated bind updates the entry but is
    // not logged as a registration again.
    auto peerDataLocker = m_listeningPeerPool->insertAndLockPeerData(connection, key, &isNewRegistration);
    auto& peerData = peerDataLocker.value();
    peerData.endpoints = std::move(endpoints);

    VELA_DEBUG(this, "Peer %2.%3 succesfully bound, endpoints=%4",
        key.systemId, key.serverId, utils::containerString(peerData.endpoints));
    if (isNewRegistration)
        logRegistration(connection, key, peerData);
    if (m_clusterNode)
    {
        // Answered once the other instances can find the registration (see ClusterNode::publish).
        m_clusterNode->publish(key, peerData,
            [connection, header = message.header](bool /*written*/)
            {
                // Success is sent whether or not the write went through, since the registration in
                // the local pool stands in both cases.
                sendSuccessResponse(connection, header);
            });
        return;
    }

    // Handed to the connection while the entry is still locked; sending never runs close handlers inline.
    sendSuccessResponse(connection, message.header);
}

// Marks the server as listening and tells it which clients are bound. It has to come over TCP
// because later indications are sent on this same connection. The response goes out first, then
// the indications for clients bound here and, in a cluster, those for clients bound elsewhere.
void PeerRegistrator::listen(
    const ConnectionPtr& connection,
    api::ListenRequest /*request*/,
    vela::stun::Message message,
    std::function<void(api::ResultCode, api::ListenResponse)> completionHandler)
{
    if (connection->transportProtocol() != vela::network::TransportProtocol::tcp)
    {
        logRefusedServerRequest(connection, message, "Only tcp is allowed for listen request");
        completionHandler(api::ResultCode::badTransport, api::ListenResponse());
        return;
    }

    MediaserverData key;
    if (!authenticateRequest(connection, message, &key))
        return;

    // Collected under the lock but sent after the response, by answerListen().
    std::vector<vela::stun::Message> indications;
    {
        // Held from reading the clients until the server is in the pool. clientBind() stores its
        // client and lists the server connections under the same mutex, so a client is either in
        // this list or finds the server in the pool. With two separate locks, a client binding in
        // between could be missed by both sides.
        KwMutexLocker locker(&m_mutex);
        const auto now = std::chrono::steady_clock::now();
        indications.reserve(m_boundClients.size());
        for (const auto& [clientId, info]: m_boundClients)
        {
            // Entries past their time wait for the timer; the server is not told about them.
            if (isLive(info, now))
                indications.push_back(makeIndication(clientId, info));
        }

        // In a cluster the other instances' binds follow the answer; announcements of new ones
        // may reach the server before that (it is in the pool from here on).
        if (m_clusterNode)
            m_catchUps->expect(connection.get());

        // Keyed by the identity that authentication verified, never by what the record claims.
        bool isNewRegistration = false;
        auto peerDataLocker = m_listeningPeerPool->insertAndLockPeerData(connection, key, &isNewRegistration);
        auto& peerData = peerDataLocker.value();
        // From here on getConnectionState reports the server as listening, and resolvePeer offers
        // connection methods for it.
        peerData.isListening = true;
        peerData.connectionMethods |= api::ConnectionMethod::udpHolePunching;

        VELA_DEBUG(this, "Peer %1.%2 started to listen", key.serverId, key.systemId);
        if (isNewRegistration)
            logRegistration(connection, key, peerData);
        if (m_clusterNode)
        {
            // Answered once the other instances can find the server (see ClusterNode::publish).
            m_clusterNode->publish(key, peerData,
                [&settings = m_settings, connection, completionHandler = std::move(completionHandler),
                    indications = std::move(indications), binds = &m_clusterNode->clientBinds(),
                    catchUps = m_catchUps](bool /*written*/) mutable
                {
                    // The `written` flag does not matter here either: the server listens through
                    // this instance in any case.
                    answerListen(settings, connection, completionHandler, std::move(indications));
                    // Then the clients bound on other instances, but those announced meanwhile.
                    binds->waitForAnnouncements(
                        [&settings, binds, catchUps, identity = static_cast<const void*>(connection.get()),
                            weakConnection = WeakConnection(connection)]()
                        {
                            // Taken before the connection is checked, so that the element made by
                            // expect() goes away even if the server has left meanwhile. `identity`
                            // serves as a map key and is not dereferenced, so it may outlive the
                            // connection.
                            const std::set<QByteArray> announced = catchUps->take(identity);
                            const auto connection = weakConnection.lock();
                            if (!connection)
                                return;
                            // If clients A and B are bound on other instances and B was announced
                            // while the answer was pending, the loop sends A and leaves B out.
                            for (const auto& bind: binds->remoteBinds())
                            {
                                if (announced.count(bind.clientId) == 0)
                                    connection->sendMessage(makeIndication(settings, bind.clientId, bind.endpoints), nullptr);
                            }
                        });
                });
            // completionHandler and indications have been moved into the callback, so the call
            // after this block must not be reached.
            return;
        }
        // Released in reverse: the entry (its pool shard) first, then m_mutex.
    }
    answerListen(m_settings, connection, completionHandler, std::move(indications));
}

// Works from its arguments alone, because the cluster callback in listen() calls it without
// `this`.
void PeerRegistrator::answerListen(
    const conf::Settings& settings,
    const ConnectionPtr& connection,
    const std::function<void(api::ResultCode, api::ListenResponse)>& completionHandler,
    std::vector<vela::stun::Message> indications)
{
    api::ListenResponse response;
    const QString& trafficRelayUrl = settings.trafficRelay().url;
    if (!trafficRelayUrl.isEmpty())
        response.trafficRelayUrl = trafficRelayUrl.toUtf8();
    if (settings.stun().keepAliveOptions)
        response.keepAliveOptions = settings.stun().keepAliveOptions;
    response.cloudConnectOptions = settings.general().cloudConnectOptions;
    completionHandler(api::ResultCode::ok, std::move(response));

    // Sent after the completion, so that the server has the response to its listen request before
    // these indications.
    for (auto& indication: indications)
        connection->sendMessage(std::move(indication), nullptr);
}

// Tells a server whether it is registered as listening. An entry in the local pool settles the
// answer, even when that server has bound but does not listen; the cluster is asked only if there
// is no entry here.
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
    {
        // By the authenticated identity: ids may contain '.', which a host name cannot tell apart.
        const auto peerDataLocker = m_listeningPeerPool->findAndLockPeerData(key);
        if (peerDataLocker && peerDataLocker->value().isListening)
            response.state = api::GetConnectionStateResponse::State::listening;

        // Answered while the entry is still locked.
        if (peerDataLocker || !m_clusterNode)
            return completionHandler(api::ResultCode::ok, std::move(response));
    }

    // Not here: the server may listen through another instance.
    m_clusterNode->directory().lookUpServer(key.systemId, key.serverId,
        [completionHandler = std::move(completionHandler)](
            cluster::LookUpResult /*result*/, std::optional<cluster::ClusterRegistration> found) mutable
        {
            // The look-up's result code is not consulted. Without a registration that is
            // listening, the response keeps its default state.
            api::GetConnectionStateResponse response;
            if (found && found->isListening)
                response.state = api::GetConnectionStateResponse::State::listening;
            completionHandler(api::ResultCode::ok, std::move(response));
        });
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
    // The directory is asked even when servers were found here, since other instances may hold
    // more servers of the same system.
    if (m_clusterNode)
        return resolveDomainInCluster(connection, std::move(request), peers, std::move(completionHandler));
    if (peers.empty())
    {
        VELA_VERBOSE(this, "Could not resolve domain %1. client address: %2",
            request.domainName, connection->getSourceAddress());
        completionHandler(api::ResultCode::notFound, api::ResolveDomainResponse());
        return;
    }

    api::ResolveDomainResponse response;
    // A host name is the server id, a dot and the system id: server s1 of system sys becomes
    // s1.sys.
    for (const auto& peer: peers)
        response.hostNames.push_back(peer.hostName());

    VELA_VERBOSE(this, "Successfully resolved domain %1 (requested from %2), hostNames=%3",
        request.domainName, connection->getSourceAddress(), utils::containerString(response.hostNames));
    completionHandler(api::ResultCode::ok, std::move(response));
}

// Merges the servers in the local pool with those the directory knows. Local servers are in the
// answer whatever the directory returns, so notFound means that neither side has one.
void PeerRegistrator::resolveDomainInCluster(
    const ConnectionPtr& connection,
    api::ResolveDomainRequest request,
    const std::vector<MediaserverData>& localPeers,
    std::function<void(api::ResultCode, api::ResolveDomainResponse)> completionHandler)
{
    // The server ids are enough: the system id of each peer is the requested domain, from which
    // the callback rebuilds the host names.
    std::vector<QByteArray> local;
    local.reserve(localPeers.size());
    for (const auto& peer: localPeers)
        local.push_back(peer.serverId);
    m_clusterNode->directory().lookUpDomain(request.domainName,
        [domain = request.domainName, source = connection->getSourceAddress(), local = std::move(local),
            completionHandler = std::move(completionHandler)](
            cluster::LookUpResult /*result*/, std::vector<cluster::ClusterRegistration> remote) mutable
        {
            // Ascending server id, each server once: a server here may also be in the store.
            std::vector<QByteArray> serverIds = std::move(local);
            for (const auto& registration: remote)
                serverIds.push_back(registration.serverId);
            // unique() removes equal neighbours, so the ids have to be sorted first. With b and a
            // here and b and c in the store, the list a, b, b, c becomes a, b, c.
            std::sort(serverIds.begin(), serverIds.end());
            serverIds.erase(std::unique(serverIds.begin(), serverIds.end()), serverIds.end());
            if (serverIds.empty())
            {
                VELA_VERBOSE(lookUpTag(), "Could not resolve domain %1 in the cluster. "
                    "client address: %2", domain, source);
                return completionHandler(api::ResultCode::notFound, api::ResolveDomainResponse());
            }
            api::ResolveDomainResponse response;
            for (const auto& serverId: serverIds)
                response.hostNames.push_back(serverId + '.' + domain);
            completionHandler(api::ResultCode::ok, std::move(response));
        });
}

// Looks a server up by its full host name, first in the local pool and then, if it is not there,
// in the cluster directory. An entry found here is used without asking the directory.
void PeerRegistrator::resolvePeer(
    const ConnectionPtr& connection,
    api::ResolvePeerRequest request,
    vela::stun::Message /*message*/,
    std::function<void(api::ResultCode, api::ResolvePeerResponse)> completionHandler)
{
    auto peerDataLocker = m_listeningPeerPool->findAndLockPeerDataByHostName(request.hostName);
    if (!peerDataLocker && m_clusterNode)
    {
        // Not here: another instance may hold the server.
        m_clusterNode->directory().lookUpHostName(request.hostName,
            [hostName = request.hostName, source = connection->getSourceAddress(),
                completionHandler = std::move(completionHandler)](
                cluster::LookUpResult /*result*/, std::optional<cluster::ClusterRegistration> found) mutable
            {
                if (!found)
                {
                    VELA_VERBOSE(lookUpTag(), "Could not resolve host %1 in the cluster. "
                        "client address: %2", hostName, source);
                    return completionHandler(api::ResultCode::notFound, api::ResolvePeerResponse());
                }
                // The registration is converted to the form the pool uses, so that local and
                // remote servers get their response from the same code.
                completionHandler(api::ResultCode::ok, resolvePeerResponse(ClusterNode::peerDataOf(*found)));
            });
        return;
    }
    if (!peerDataLocker)
    {
        VELA_VERBOSE(this, "Could not resolve host %1. client address: %2",
            request.hostName, connection->getSourceAddress());
        completionHandler(api::ResultCode::notFound, api::ResolvePeerResponse());
        return;
    }

    const auto& peerData = peerDataLocker->value();
    VELA_VERBOSE(this, "Successfully resolved host %1 (requested from %2)",
        peerData.toString(), connection->getSourceAddress());

    // Answered while the entry is still locked.
    completionHandler(api::ResultCode::ok, resolvePeerResponse(peerData));
}

// The methods follow from isListening, not from peerData.connectionMethods: a listening server is
// offered with hole punching and proxy, while one that has only bound yields its endpoints and the
// default methods.
api::ResolvePeerResponse PeerRegistrator::resolvePeerResponse(const ListeningPeerData& peerData)
{
    api::ResolvePeerResponse response;
    response.endpoints = peerData.endpoints;
    if (peerData.isListening)
    {
        response.connectionMethods =
            api::ConnectionMethod::udpHolePunching
            | api::ConnectionMethod::proxy;
    }
    return response;
}

// Stores or replaces a client's entry and announces it to the servers. The limits are checked and
// the maps changed in one critical section; logging, a refusal, adding the close handler and the
// indications follow after the unlock.
void PeerRegistrator::clientBind(
    const ConnectionPtr& connection,
    api::ClientBindRequest request,
    vela::stun::Message message,
    std::function<void(api::ResultCode, api::ClientBindResponse)> completionHandler)
{
    const SocketAddress sourceAddress = connection->getSourceAddress();
    const auto reject =
        [&](api::ResultCode code)
        {
            VELA_VERBOSE(this, "Reject client bind (requested from %1): %2", sourceAddress, code);
            completionHandler(code, api::ClientBindResponse());
        };

    if (!sourceAddress.address().isLocal())
        return reject(api::ResultCode::notAuthorized);
    // The indication asks servers to connect back to these endpoints, so without one there would
    // be nothing to announce.
    if (request.tcpReverseEndpoints.empty())
        return reject(api::ResultCode::badRequest);

    const QByteArray clientId = request.originatingPeerId;
    const auto now = std::chrono::steady_clock::now();
    const conf::Stun& limits = m_settings.stun();

    ClientBindInfo newInfo;
    newInfo.overUdp = connection->transportProtocol() == vela::network::TransportProtocol::udp;
    // A UDP request's object says nothing about the sender's later requests: only the address counts.
    if (!newInfo.overUdp)
        newInfo.connection = connection;
    newInfo.tcpReverseEndpoints = std::move(request.tcpReverseEndpoints);
    newInfo.sourceAddress = sourceAddress;
    // The per-connection limit counts by this owner: the connection object for TCP, the sender's
    // address and port for UDP.
    const BindOwner owner = ownerOf(newInfo);

    vela::stun::Message indication;
    std::vector<WeakConnection> serverConnections;
    std::vector<std::pair<QByteArray, SocketAddress>> expired;
    bool isCloseHandlerNeeded = false;
    const char* refusal = nullptr;
    api::ResultCode refusalCode = api::ResultCode::ok;
    {
        KwMutexLocker locker(&m_mutex);
        // Runs before the limits are checked, so that entries past their time are less likely to
        // use up room a new client needs.
        removeExpiredUdpBinds(now, kMaxExpiriesPerSweep, &expired);

        // Binding an id again from where it is bound takes nothing more; from elsewhere it moves.
        const auto existing = m_boundClients.find(clientId);
        // Owners are compared through their ordering: if neither comes before the other, they are
        // the same.
        const bool isSameOwner = existing != m_boundClients.end()
            && !BindOwnerLess()(ownerOf(existing->second), owner)
            && !BindOwnerLess()(owner, ownerOf(existing->second));
        const bool isSameAddress = existing != m_boundClients.end()
            && existing->second.sourceAddress.address() == sourceAddress.address();
        const auto countOf =
            [](const auto& counts, const auto& key) -> std::size_t
            {
                // A missing counter means zero, because countOut() removes counters that drop to
                // zero.
                const auto it = counts.find(key);
                return it == counts.end() ? 0 : it->second;
            };

        // Each limit is applied where the bind would raise its counter, and the first one reached
        // gives the reason. With 2 clients allowed per connection, a connection that has bound x
        // and y may bind x again but not z. A client moving here from another connection skips the
        // total, which it does not raise, but has to fit the new owner's count.
        if (existing == m_boundClients.end() && m_boundClients.size() >= limits.maxBoundClients)
        {
            ++m_refusedInTotal;
            refusal = kTotalLimitReason;
            refusalCode = api::ResultCode::otherLogicError;
        }
        else if (!isSameOwner && countOf(m_entriesPerOwner, owner) >= limits.maxBoundClientsPerConnection)
        {
            ++m_refusedPerConnection;
            refusal = kPerConnectionLimitReason;
            refusalCode = api::ResultCode::badRequest;
        }
        else if (!isSameAddress
            && countOf(m_entriesPerAddress, sourceAddress.address()) >= limits.maxBoundClientsPerAddress)
        {
            ++m_refusedPerAddress;
            refusal = kPerAddressLimitReason;
            refusalCode = api::ResultCode::badRequest;
        }

        if (!refusal)
        {
            // The old entry is counted out while it still holds its old owner and address.
            // Overwritten first, it would lower the new owner's counters and leave the old ones
            // too high.
            if (existing != m_boundClients.end())
                countOut(clientId, existing->second);
            auto& info = m_boundClients[clientId];
            info = std::move(newInfo);
            countIn(clientId, info);

            VELA_DEBUG(this, "Successfully bound client %1 with tcpReverseEndpoints=%2 (requested from %3)",
                clientId, utils::containerString(info.tcpReverseEndpoints), sourceAddress);

            indication = makeIndication(clientId, info);
            // Listed under m_mutex, as the counterpart of listen(): a server that enters the pool
            // after this finds the client in m_boundClients.
            serverConnections = m_listeningPeerPool->getAllConnections();
            if (m_clusterNode)
            {
                // Queued under the lock: the store sees binds and their ends in this order.
                auto& binds = m_clusterNode->clientBinds();
                // Kept in the entry to tell this bind from a later one of the same client:
                // onClientMoved() ignores a notice that carries another sequence.
                info.clusterSequence = binds.nextSequence();
                cluster::ClusterClientBind published;
                published.clientId = clientId;
                published.endpoints = info.tcpReverseEndpoints;
                binds.publish(std::move(published), info.clusterSequence,
                    [&settings = m_settings, completionHandler](bool /*written*/)
                    {
                        api::ClientBindResponse response;
                        if (settings.stun().keepAliveOptions)
                            response.keepAliveOptions = settings.stun().keepAliveOptions;
                        completionHandler(api::ResultCode::ok, std::move(response));
                    });
            }

            if (info.overUdp)
            {
                // The sender's every entry lives on from this bind.
                prolongUdpSender(sourceAddress, now + limits.udpClientBindLifetime);
                armExpiryTimer(now);
            }
            else
            {
                // One close handler per (client, connection): binding again on the same connection
                // adds none. Connections that went away without running their handlers are
                // forgotten here.
                for (auto it = m_clientCloseHandlers.lower_bound(std::make_pair(clientId, WeakConnection()));
                    it != m_clientCloseHandlers.end() && it->first == clientId;)
                {
                    // Erasing returns the following element, so the loop advances in both cases.
                    it = it->second.expired() ? m_clientCloseHandlers.erase(it) : std::next(it);
                }
                // emplace() reports whether the pair is new. If it is not, the connection already
                // has a handler for this client.
                isCloseHandlerNeeded =
                    m_clientCloseHandlers.emplace(clientId, WeakConnection(connection)).second;
            }
        }
    }

    logExpired(expired);

    // Answered by sendErrorResponse() because the reason is sent as text, for which
    // completionHandler has no parameter. completionHandler is not called on this path.
    if (refusal)
    {
        VELA_DEBUG(this, "Reject client bind of %1 (requested from %2): %3", clientId, sourceAddress, refusal);
        sendErrorResponse(
            connection, message.header, refusalCode, api::resultCodeToStunErrorCode(refusalCode),
            QByteArray(refusal));
        return;
    }

    if (isCloseHandlerNeeded)
    {
        // Added without m_mutex, which onClientConnectionClosed() locks. The handler refers to the
        // connection weakly, as a shared pointer stored in the connection's own handler would keep
        // the connection alive. It also captures `this`, so it must not run after the registrator
        // is gone.
        connection->addOnConnectionCloseHandler(
            [this, clientId, weakConnection = WeakConnection(connection)]()
            {
                onClientConnectionClosed(clientId, weakConnection);
            });
    }

    if (!m_clusterNode)
    {
        api::ClientBindResponse response;
        if (m_settings.stun().keepAliveOptions)
            response.keepAliveOptions = m_settings.stun().keepAliveOptions;
        completionHandler(api::ResultCode::ok, std::move(response));
    }
    //< else answered once the store has it

    for (const auto& weakServerConnection: serverConnections)
    {
        // A server that has disconnected since the list was made is skipped; the weak pointers do
        // not prolong its connection.
        if (const auto serverConnection = weakServerConnection.lock())
            serverConnection->sendMessage(indication, nullptr);
    }
}

// Forgets a client when the connection it is bound on closes. If a client binds on connection A
// and then on B, the closing of A leaves the entry in place and the closing of B removes it.
void PeerRegistrator::onClientConnectionClosed(const QByteArray& clientId, const WeakConnection& connection)
{
    KwMutexLocker locker(&m_mutex);

    // This handler has now run, so its record goes even when the client's entry stays.
    m_clientCloseHandlers.erase(std::make_pair(clientId, connection));

    const auto it = m_boundClients.find(clientId);
    if (it == m_boundClients.end())
        return;
    // Compared by identity: the client may have bound again on another connection (or over UDP) since.
    const auto& stored = it->second.connection;
    // When neither pointer orders before the other, both refer to the same connection object. This
    // also works once the object is gone, when lock() would give null for both.
    if (it->second.overUdp || stored.owner_before(connection) || connection.owner_before(stored))
        return;

    VELA_DEBUG(this, "Client %1 has disconnected", clientId);
    // Comes before the erase, because the sequence is read from the entry, and under the lock, so
    // that it keeps its place among the binds published there.
    if (m_clusterNode)
        m_clusterNode->clientBinds().unpublish(clientId, it->second.clusterSequence);
    eraseBoundClient(it);
}

// Tells the servers connected here about a client bound on another instance. The client does not
// enter m_boundClients, so the limits and the report of this instance do not include it.
void PeerRegistrator::onRemoteClientBound(
    const QByteArray& clientId, const std::vector<SocketAddress>& endpoints)
{
    const vela::stun::Message indication = makeIndication(m_settings, clientId, endpoints);
    // A server whose catch-up is still to come notes the client, so that the catch-up leaves it
    // out (both run on the directory's thread, one after the other).
    const std::lock_guard<std::mutex> lock(m_catchUps->mutex);
    for (const auto& weakServerConnection: m_listeningPeerPool->getAllConnections())
    {
        const auto serverConnection = weakServerConnection.lock();
        if (!serverConnection)
            continue;
        serverConnection->sendMessage(indication, nullptr);
        const auto waiting = m_catchUps->waiting.find(serverConnection.get());
        if (waiting != m_catchUps->waiting.end())
            waiting->second.announced.insert(clientId);
    }
}

// Notes that a listen request on this connection is waiting for its catch-up. Requests are counted
// because a server may send another listen before the first is answered; each call is matched by
// one take().
void PeerRegistrator::RemoteBindCatchUps::expect(const void* connection)
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++waiting[connection].count;
}

// Returns the clients announced to the connection while its catch-up was pending, or an empty set
// if none was expected.
std::set<QByteArray> PeerRegistrator::RemoteBindCatchUps::take(const void* connection)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = waiting.find(connection);
    if (it == waiting.end())
        return {};
    // Copied, not moved, because another listen on the same connection may still need the set.
    // After two expect() calls the first take() lowers the count from 2 to 1 and keeps the set;
    // the second reaches 0 and removes the element.
    std::set<QByteArray> announced = it->second.announced;
    if (--it->second.count <= 0)
        waiting.erase(it);
    return announced;
}

// Forgets a client that has since bound on another instance. Nothing is unpublished here, unlike
// when a connection closes or a bind expires, as the client's bind lives on elsewhere.
void PeerRegistrator::onClientMoved(const QByteArray& clientId, std::uint64_t sequence)
{
    KwMutexLocker locker(&m_mutex);
    const auto it = m_boundClients.find(clientId);
    if (it == m_boundClients.end() || it->second.clusterSequence != sequence)
        return; //< bound here again since
    VELA_DEBUG(this, "Client %1 has bound on another instance; its entry here is forgotten", clientId);
    eraseBoundClient(it);
}

// Sets one of the two fields and leaves the other at its default. A UDP owner includes the port,
// so binds from two ports of one host have two owners, yet they share the count of their address.
PeerRegistrator::BindOwner PeerRegistrator::ownerOf(const ClientBindInfo& info)
{
    BindOwner owner;
    if (info.overUdp)
        owner.udpSender = info.sourceAddress;
    else
        owner.connection = info.connection;
    return owner;
}

// Adds an entry to the counters the limits are checked against; a UDP entry is also listed under
// its sender. The caller holds m_mutex, and each stored entry is counted once. Its owner and
// source address must not change until countOut(), which finds the counters by them.
void PeerRegistrator::countIn(const QByteArray& clientId, const ClientBindInfo& info)
{
    ++m_entriesPerOwner[ownerOf(info)];
    ++m_entriesPerAddress[info.sourceAddress.address()];
    if (info.overUdp)
        m_udpSenders[info.sourceAddress].clientIds.insert(clientId); //< its expiry is set by the caller
}

// Reverses countIn() and has to see the same owner and address. When a sender loses its last
// client, the sender and its place in the expiry schedule go too.
void PeerRegistrator::countOut(const QByteArray& clientId, const ClientBindInfo& info)
{
    const auto decrement =
        [](auto& counts, const auto& key)
        {
            const auto it = counts.find(key);
            if (it != counts.end() && --it->second == 0)
                counts.erase(it);
        };
    decrement(m_entriesPerOwner, ownerOf(info));
    decrement(m_entriesPerAddress, info.sourceAddress.address());
    if (!info.overUdp)
        return;
    const auto sender = m_udpSenders.find(info.sourceAddress);
    if (sender == m_udpSenders.end())
        return;
    sender->second.clientIds.erase(clientId);
    if (sender->second.clientIds.empty())
    {
        // The schedule is searched by the sender's expiry and address, both read from the element,
        // so this has to come before the sender is erased.
        m_udpExpiries.erase(std::make_pair(sender->second.expiresAt, sender->first));
        m_udpSenders.erase(sender);
    }
}

// Sets one expiry for everything a UDP sender has bound. With a lifetime of 60 s, a sender that
// binds x at 0 s and y at 20 s keeps both until 80 s. The time is part of the schedule's key, so
// the old pair is erased while data.expiresAt still holds the old value, and a new one is added.
void PeerRegistrator::prolongUdpSender(
    const SocketAddress& sender, std::chrono::steady_clock::time_point expiresAt)
{
    auto& data = m_udpSenders[sender];
    // A sender made just now has no element yet; erasing the default one does nothing.
    m_udpExpiries.erase(std::make_pair(data.expiresAt, sender));
    data.expiresAt = expiresAt;
    m_udpExpiries.emplace(expiresAt, sender);
}

// Takes the entry out of the counters and then out of the map; the other order would leave
// countOut() without its data. It does not unpublish, so a caller that has to tell the cluster
// does that beforehand.
PeerRegistrator::BoundClientMap::iterator PeerRegistrator::eraseBoundClient(BoundClientMap::iterator it)
{
    countOut(it->first, it->second);
    return m_boundClients.erase(it);
}

// A TCP entry lives as long as its connection object, a UDP entry until its sender's expiry. At
// the exact moment of expiry it is no longer live, in line with removeExpiredUdpBinds(), which
// takes senders whose time is at or before `now`. The caller holds m_mutex.
bool PeerRegistrator::isLive(const ClientBindInfo& info, std::chrono::steady_clock::time_point now) const
{
    if (!info.overUdp)
        return !info.connection.expired();
    const auto sender = m_udpSenders.find(info.sourceAddress);
    return sender != m_udpSenders.end() && now < sender->second.expiresAt;
}

// Works from a list of what was removed, so the lines are written after m_mutex has been released.
void PeerRegistrator::logExpired(const std::vector<std::pair<QByteArray, SocketAddress>>& expired)
{
    for (const auto& [clientId, sender]: expired)
        VELA_DEBUG(this, "Client %1 bound over UDP from %2 has expired", clientId, sender);
}

// Removes the binds of UDP senders whose time is up, earliest first, and appends them to
// `expired`. The limit is checked between senders, not between clients: with maxCount 100 and 99
// removed so far, a sender with 5 clients is still removed whole, which makes 104. The caller
// holds m_mutex.
void PeerRegistrator::removeExpiredUdpBinds(
    std::chrono::steady_clock::time_point now,
    std::size_t maxCount,
    std::vector<std::pair<QByteArray, SocketAddress>>* expired)
{
    const std::size_t start = expired->size();
    while (expired->size() - start < maxCount
        && !m_udpExpiries.empty() && m_udpExpiries.begin()->first <= now)
    {
        const SocketAddress senderAddress = m_udpExpiries.begin()->second;
        const auto sender = m_udpSenders.find(senderAddress);
        if (sender == m_udpSenders.end())
        {
            m_udpExpiries.erase(m_udpExpiries.begin()); //< not expected: the schedule follows the senders
            continue;
        }
        // Erasing the last entry of the sender takes the sender and its schedule element too.
        const std::set<QByteArray> clientIds = sender->second.clientIds;
        // The loop runs over a copy, because eraseBoundClient() removes each id from the sender's
        // own set and destroys the set with the last one.
        for (const auto& clientId: clientIds)
        {
            const auto it = m_boundClients.find(clientId);
            if (it == m_boundClients.end())
                continue;
            if (m_clusterNode)
                m_clusterNode->clientBinds().unpublish(clientId, it->second.clusterSequence);
            eraseBoundClient(it);
            ++m_udpExpired;
            expired->emplace_back(clientId, senderAddress);
        }
        // Searched by address again, since the iterator is invalid if the sender has been erased;
        // inside this branch it still holds. Left in place, the schedule element would come up
        // first on each pass and the loop would not end.
        if (m_udpSenders.count(senderAddress) > 0)
        {
            // Not expected either: ids of the sender that have no entry.
            m_udpExpiries.erase(std::make_pair(sender->second.expiresAt, senderAddress));
            m_udpSenders.erase(senderAddress);
        }
    }
}

// Starts the single timer for the earliest expiry unless it is already running. The delay is
// rounded up, because a timer that fires early would find nothing expired: 1.4 ms becomes 2 ms. An
// expiry already past gives a delay of zero. The caller holds m_mutex.
void PeerRegistrator::armExpiryTimer(std::chrono::steady_clock::time_point now)
{
    if (m_expiryTimerArmed || m_udpExpiries.empty())
        return;
    // The earliest sender decides; one that binds again only expires later, and is looked at again then.
    const auto delay = std::max(
        std::chrono::milliseconds::zero(),
        std::chrono::ceil<std::chrono::milliseconds>(m_udpExpiries.begin()->first - now));
    m_expiryTimerArmed = true;
    m_expiryTimer.start(delay, [this]() { onExpiryTimer(); });
}

void PeerRegistrator::onExpiryTimer()
{
    std::vector<std::pair<QByteArray, SocketAddress>> expired;
    {
        KwMutexLocker locker(&m_mutex);
        // Cleared before armExpiryTimer() is called below, which would otherwise take the timer
        // for running and not start it again.
        m_expiryTimerArmed = false;
        const auto now = std::chrono::steady_clock::now();
        removeExpiredUdpBinds(now, kMaxExpiriesPerSweep, &expired);
        // With more expired senders left the timer fires again at once, after other work of the thread.
        armExpiryTimer(now);
    }
    logExpired(expired);
}

vela::stun::Message PeerRegistrator::makeIndication(const QByteArray& clientId, const ClientBindInfo& info) const
{
    return makeIndication(m_settings, clientId, info.tcpReverseEndpoints);
}

// Builds the message that asks a server to connect back to a client. The settings come in as an
// argument so that cluster callbacks can use it without `this`.
vela::stun::Message PeerRegistrator::makeIndication(const conf::Settings& settings,
    const QByteArray& clientId, const std::vector<SocketAddress>& tcpReverseEndpoints)
{
    api::ConnectionRequestedEvent event;
    event.originatingPeerId = clientId;
    event.tcpReverseEndpointList = tcpReverseEndpoints;
    event.connectionMethods = api::ConnectionMethod::reverseConnect;
    event.params = static_cast<const api::ConnectionParameters&>(settings.connectionParameters());
    event.isClientBindIndication = true;

    // A STUN indication gets no response, which is why its senders pass no completion handler.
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
    // Read before m_mutex is locked, so the servers and the clients in the report come from
    // slightly different moments.
    result.systems = m_listeningPeerPool->getListeningPeers().systems;

    KwMutexLocker locker(&m_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [clientId, info]: m_boundClients)
    {
        data::BoundClient client;
        if (info.overUdp)
        {
            if (!isLive(info, now))
                continue; //< gone; the timer has yet to remove it
            client.connectionEndpoint = info.sourceAddress.toString();
        }
        else if (const auto connection = info.connection.lock())
        {
            // A TCP client whose connection object is already gone is still listed, with
            // connectionEndpoint left at its default.
            client.connectionEndpoint = connection->getSourceAddress().toString();
        }
        for (const auto& endpoint: info.tcpReverseEndpoints)
            client.tcpReverseEndpoints.push_back(endpoint.toString());
        // The first id in id order wins when two give the same text.
        result.clients.emplace(data::idToText(clientId), std::move(client));
    }
    return result;
}

// Counts the stored entries, including UDP ones past their time that the timer has yet to remove,
// so the number can exceed the clients shown by getListeningPeers().
std::size_t PeerRegistrator::boundClientCount() const
{
    KwMutexLocker locker(&m_mutex);
    return m_boundClients.size();
}

} // namespace vela::hpm
