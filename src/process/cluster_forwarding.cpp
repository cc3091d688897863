/*
 * Carries hole punching across cluster instances when the client and the server it wants are
 * connected to different ones. On the client's side, lookUpServer finds the instance holding the
 * server, requestConnection sends it the indication, and the ack or failure that returns goes to
 * the hole punching processor. On the server's side, the indication goes down the server's own
 * connection and the session is remembered in m_forwarded, so that relayConnectionAck knows which
 * instance the ack belongs to. That map and its expiry queue are shared state under m_mutex.
 */
#include "cluster_forwarding.h"

#include "platform/hpm/api/connection_requested_event.h"
#include "platform/socket/transport_protocol.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"
#include "platform/utils/log/log.h"
#include "src/mediation/hole_punching_processor.h"
#include "src/process/cluster_node.h"
#include "src/process/settings.h"
#include "src/registry/listening_peer_pool.h"

namespace vela::hpm {

using cluster::ClusterCounter;
using cluster::ClusterMessage;

namespace {

// Payloads travel between instances as whole STUN messages in datagram form; decode() on the
// receiving side expects exactly one per payload.
QByteArray encode(const vela::stun::Message& message)
{
    QByteArray bytes;
    vela::stun::MessageSerializer::serializeDatagram(message, &bytes);
    return bytes;
}

/** The one whole STUN message that `bytes` holds, of `messageClass` and `method`. */
std::optional<vela::stun::Message> decode(
    const QByteArray& bytes, vela::stun::MessageClass messageClass, int method)
{
    vela::stun::Message message;
    vela::stun::MessageParser parser;
    parser.setMessage(&message);
    // Counts the bytes the parser consumed, so a payload with anything after the message is
    // rejected. If a 28-byte message is followed by 4 more bytes, used is 28 against a size of 32
    // and the result is nullopt.
    std::size_t used = 0;
    if (parser.parse(bytes, &used) != vela::utils::ParserState::done
        || used != static_cast<std::size_t>(bytes.size())
        || message.header.messageClass != messageClass || message.header.method != method)
    {
        return std::nullopt;
    }
    return message;
}

QString hex(const QByteArray& sessionId)
{
    return vela::utils::log::printable(sessionId);
}

/** The result codes a forwardingFailed may carry; anything else reads as a closed connection. */
api::ResultCode failureCode(std::int32_t value)
{
    // The accepted codes are the ones this class passes to sendFailure(). A new code sent there
    // must be added here too, or it arrives as serverConnectionClosed.
    switch (static_cast<api::ResultCode>(value))
    {
        case api::ResultCode::notFound:
        case api::ResultCode::serverConnectionClosed:
        case api::ResultCode::otherLogicError:
        case api::ResultCode::badRequest:
            return static_cast<api::ResultCode>(value);
        default:
            return api::ResultCode::serverConnectionClosed;
    }
}

} // namespace

// The pointers are stored as given, and node is dereferenced already here for its settings. A
// session is remembered for the ack wait plus the result wait: with 3 s and 5 s that is 8 s after
// the latest request for it.
ClusterForwarding::ClusterForwarding(
    const conf::Settings& settings,
    ClusterNode* node,
    ListeningPeerPool* pool,
    HolePunchingProcessor* processor)
    :
    m_settings(settings),
    m_node(node),
    m_pool(pool),
    m_processor(processor),
    m_rememberFor(settings.connectionParameters().connectionAckAwaitTimeout
        + settings.connectionParameters().connectionResultWaitTimeout),
    m_maxForwardedSessions(node->settings().maxForwardedSessions)
{
}

//-------------------------------------------------------------------------------------------------
// The client's instance.

void ClusterForwarding::lookUpServer(const QByteArray& hostName, LookUpHandler handler)
{
    // The lookup result is ignored, so a failed lookup and a host name nobody registered both
    // reach the handler as nullopt. The own instance id is copied into the callback, which
    // therefore does not need this object.
    m_node->directory().lookUpHostName(hostName,
        [ownId = m_node->instanceId(), handler = std::move(handler)](
            cluster::LookUpResult /*result*/, std::optional<cluster::ClusterRegistration> found) mutable
        {
            // This instance's own entry names a server that has just gone from here.
            if (!found || found->instanceId == ownId)
                return handler(std::nullopt);
            RemoteServer server;
            server.instanceId = found->instanceId;
            server.key = MediaserverData(found->systemId, found->serverId);
            server.data = ClusterNode::peerDataOf(*found);
            handler(std::move(server));
        });
}

void ClusterForwarding::requestConnection(
    const RemoteServer& server, const QByteArray& sessionId, vela::stun::Message indication)
{
    ClusterMessage message;
    message.type = ClusterMessage::Type::connectionRequested;
    message.to = server.instanceId;
    message.sessionId = sessionId;
    message.systemId = server.key.systemId;
    message.serverId = server.key.serverId;
    message.payload = encode(indication);
    // Delivery here means only that the message got to the other instance. That instance may still
    // refuse it, in which case a forwardingFailed message comes back later through
    // takeForwardingFailed().
    m_node->bus().send(std::move(message),
        [processor = m_processor, instance = server.instanceId, sessionId](bool delivered)
        {
            if (delivered)
            {
                processor->onForwardingDelivered(instance, sessionId);
                return;
            }
            // The notDelivered argument tells the processor that the bus failed, as opposed to a
            // failure the other instance reported.
            processor->onForwardingFailed(instance, sessionId, api::ResultCode::serverConnectionClosed,
                HolePunchingProcessor::ForwardingFailure::notDelivered);
        });
}

void ClusterForwarding::takeConnectionAck(const ClusterMessage& message)
{
    const auto stun = decode(message.payload, vela::stun::MessageClass::request,
        api::ConnectionAckRequest::kMethod);
    api::ConnectionAckRequest request;
    if (!stun || !request.parse(*stun))
        return refuse(message, "the ack does not read");
    // Only the parsed request is handed to the processor, not the envelope's session id, so the
    // two must agree before it goes on.
    if (request.connectSessionId != message.sessionId)
        return refuse(message, "the ack is of another session");
    const QString source = QString::fromLatin1(message.sourceEndpoint);
    // The endpoint crossed the bus as text, so it is checked before a SocketAddress is built from
    // it.
    if (!SocketAddress::isValidText(source))
        return refuse(message, "the ack's source is not an endpoint");

    UDPHolePunchingConnectionInitiationFsm::AckSource ackSource;
    ackSource.address = SocketAddress(source);
    ackSource.overUdp = message.overUdp;
    m_processor->onForwardedConnectionAck(message.from, std::move(ackSource), std::move(request));
}

// The code arrives as a plain integer from another instance, and failureCode() narrows it to the
// expected ones before the processor sees it.
void ClusterForwarding::takeForwardingFailed(const ClusterMessage& message)
{
    const api::ResultCode code = failureCode(message.resultCode);
    VELA_DEBUG(this, "Cluster instance %1 could not tell the server of session %2: %3",
        message.from, hex(message.sessionId), api::toString(code));
    m_processor->onForwardingFailed(message.from, message.sessionId, code);
}

//-------------------------------------------------------------------------------------------------
// The server's instance.

void ClusterForwarding::deliverConnectionRequested(const ClusterMessage& message)
{
    auto indication = decode(message.payload, vela::stun::MessageClass::indication,
        api::ConnectionRequestedEvent::kMethod);
    api::ConnectionRequestedEvent event;
    if (!indication || !event.parse(*indication))
        return refuse(message, "the indication does not read");
    // The session is stored under the envelope's id, but the server's ack is later looked up by
    // the id inside the STUN message. If they differed, the ack would never find its session.
    if (event.connectSessionId != message.sessionId)
        return refuse(message, "the indication is of another session");

    const MediaserverData server(message.systemId, message.serverId);
    // Declared outside the block so that the strong reference outlives the pool lock: the peer
    // entry is released first, then m_mutex is taken, and the two are not held together.
    std::shared_ptr<vela::stun::AbstractServerConnection> connection;
    api::ResultCode failure = api::ResultCode::ok;
    {
        const auto entry = m_pool->findAndLockPeerData(server);
        if (!entry || !entry->value().isListening)
            failure = api::ResultCode::notFound;
        else if (!(connection = entry->value().peerConnection.lock()))
            failure = api::ResultCode::serverConnectionClosed;
    }
    if (failure == api::ResultCode::ok)
    {
        const auto now = std::chrono::steady_clock::now();
        // The session is recorded before the indication is sent, so even an immediate ack finds it
        // in relayConnectionAck().
        const KwMutexLocker lock(&m_mutex);
        forgetOldSessions(now);
        auto it = m_forwarded.find(message.sessionId);
        // The limit applies to new sessions only. With a limit of 2 and two sessions remembered, a
        // third id gets otherLogicError, while a repeated request for either of the two is still
        // served.
        if (it == m_forwarded.end() && m_forwarded.size() >= m_maxForwardedSessions)
        {
            failure = api::ResultCode::otherLogicError;
        }
        else if (it == m_forwarded.end())
        {
            ForwardedSession& session = m_forwarded[message.sessionId];
            session.fromInstance = message.from;
            session.server = server;
            session.forgetAt = now + m_rememberFor;
            m_forwardedOrder.emplace_back(session.forgetAt, message.sessionId);
        }
        else if (it->second.fromInstance != message.from || it->second.server != server)
        {
            // Session ids are the clients' own: the one running already keeps its id.
            failure = api::ResultCode::otherLogicError;
        }
        else
        {
            // Only the map's time moves; the queue keeps its old entry, which forgetOldSessions()
            // corrects when it comes up. The indication is sent to the server again.
            it->second.forgetAt = now + m_rememberFor; //< a copy of the request
        }
    }

    if (failure != api::ResultCode::ok)
    {
        VELA_DEBUG(this, "Session %1 of instance %2 for %3 not delivered: %4", hex(message.sessionId),
            message.from, vela::utils::log::printable(server.hostName()), api::toString(failure));
        return sendFailure(message.from, message.sessionId, failure);
    }
    VELA_VERBOSE(this, "Session %1 of instance %2: connectionRequested to %3", hex(message.sessionId),
        message.from, vela::utils::log::printable(server.hostName()));
    // Sent with both locks released; the shared pointer keeps the connection alive until then.
    connection->sendMessage(std::move(*indication), nullptr);
}

// Returns false, with completionHandler untouched, when the session was not forwarded here, so the
// caller can still handle the ack and answer it. On true the handler has been called or moved
// away, and the caller must not use it.
bool ClusterForwarding::relayConnectionAck(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const MediaserverData* ackServer,
    const api::ConnectionAckRequest& request,
    std::function<void(api::ResultCode)>& completionHandler)
{
    QString fromInstance;
    {
        const KwMutexLocker lock(&m_mutex);
        forgetOldSessions(std::chrono::steady_clock::now());
        const auto it = m_forwarded.find(request.connectSessionId);
        if (it == m_forwarded.end())
            return false;
        // The sender is compared with the session's target only when ackServer is given. A
        // mismatch is answered here and leaves the session in place, so the real target can still
        // ack.
        if (ackServer && *ackServer != it->second.server)
        {
            VELA_DEBUG(this, "Connect ACK from %1, session id %2 comes from %3, not from the target %4",
                connection->getSourceAddress(), hex(request.connectSessionId),
                vela::utils::log::printable(ackServer->hostName()),
                vela::utils::log::printable(it->second.server.hostName()));
            completionHandler(api::ResultCode::notAuthorized);
            return true;
        }
        // Copied out because the map entry may be gone once the lock is released.
        fromInstance = it->second.fromInstance;
    }

    ClusterMessage message;
    message.type = ClusterMessage::Type::connectionAck;
    message.to = fromInstance;
    message.sessionId = request.connectSessionId;
    message.sourceEndpoint = connection->getSourceAddress().toString().toLatin1();
    message.overUdp = connection->transportProtocol() == vela::network::TransportProtocol::udp;
    vela::stun::Message stun(vela::stun::Header(
        vela::stun::MessageClass::request, api::ConnectionAckRequest::kMethod));
    request.serialize(&stun);
    message.payload = encode(stun);

    // As the session would answer it: an ack with no endpoint at all ends the session.
    const bool noEndpoints =
        !message.overUdp && request.udpEndpointList.empty() && request.tcpEndpointList.empty();
    VELA_DEBUG(this, "Connect ACK from %1, session id %2 relayed to instance %3",
        connection->getSourceAddress(), hex(request.connectSessionId), fromInstance);
    // The ack is relayed even without endpoints. Over TCP with both lists empty the server gets
    // noEndpoints whatever the delivery; with at least one endpoint it gets ok, or notFound if the
    // bus could not deliver.
    m_node->bus().send(std::move(message),
        [noEndpoints, completionHandler = std::move(completionHandler)](bool delivered)
        {
            if (noEndpoints)
                completionHandler(api::ResultCode::noEndpoints);
            else
                completionHandler(delivered ? api::ResultCode::ok : api::ResultCode::notFound);
        });
    return true;
}

// Old sessions are dropped only when a request or an ack comes in, so the count may include some
// whose time has passed.
std::size_t ClusterForwarding::forwardedHereCount() const
{
    const KwMutexLocker lock(&m_mutex);
    return m_forwarded.size();
}

// The caller must hold m_mutex. Each remembered session has exactly one queue entry: it is added
// with the session, and once popped it either goes together with the session or is queued again.
void ClusterForwarding::forgetOldSessions(std::chrono::steady_clock::time_point now)
{
    while (!m_forwardedOrder.empty() && m_forwardedOrder.front().first <= now)
    {
        auto [queuedAt, sessionId] = std::move(m_forwardedOrder.front());
        m_forwardedOrder.pop_front();
        const auto it = m_forwarded.find(sessionId);
        if (it == m_forwarded.end())
            continue;
        // Say a session is kept for 10 s, requested at 0 and again at 4. The queue still says 10
        // and the map says 14, so a call at 11 pops the entry and queues it again with 14. A
        // requeued time is later than now, so the loop ends.
        if (it->second.forgetAt <= now)
            m_forwarded.erase(it);
        else
            m_forwardedOrder.emplace_back(it->second.forgetAt, std::move(sessionId)); //< asked again since
    }
}

//-------------------------------------------------------------------------------------------------

void ClusterForwarding::onMessage(ClusterMessage message)
{
    // There is no default branch: a message of another type would be dropped without a count or a
    // log line, so a new type needs its case here.
    switch (message.type)
    {
        case ClusterMessage::Type::connectionRequested:
            return deliverConnectionRequested(message);
        case ClusterMessage::Type::connectionAck:
            return takeConnectionAck(message);
        case ClusterMessage::Type::forwardingFailed:
            return takeForwardingFailed(message);
    }
}

void ClusterForwarding::sendFailure(
    const QString& toInstance, const QByteArray& sessionId, api::ResultCode resultCode)
{
    ClusterMessage message;
    message.type = ClusterMessage::Type::forwardingFailed;
    message.to = toInstance;
    message.sessionId = sessionId;
    message.resultCode = static_cast<std::int32_t>(resultCode);
    // The delivery result is ignored: a lost failure report is not sent again.
    m_node->bus().send(std::move(message), [](bool /*delivered*/) {});
}

// Every refusal is counted and logged, but only a connectionRequested is answered. A refused ack
// is dropped without telling the instance that sent it.
void ClusterForwarding::refuse(const ClusterMessage& message, const QString& why)
{
    m_node->metrics().add(ClusterCounter::malformedMessages);
    VELA_WARNING(this, "Cluster %1 from %2 for session %3 refused: %4",
        cluster::toString(message.type), message.from, hex(message.sessionId), why);
    if (message.type == ClusterMessage::Type::connectionRequested)
        sendFailure(message.from, message.sessionId, api::ResultCode::badRequest);
}

} // namespace vela::hpm
