#include "hole_punching_processor.h"

#include <future>

#include "platform/aio/abstract_aio_thread.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/socket/transport_protocol.h"
#include "platform/utils/barrier_handler.h"
#include "platform/utils/log/log.h"
#include "platform/utils/log/rate_limited_log.h"
#include "platform/utils/time.h"

namespace vela::hpm {

using vela::network::TransportProtocol;

namespace {

vela::utils::log::RateLimitedKind kRefusedConnects("refused connect requests");
vela::utils::log::RateLimitedKind kSessionEnds("finished connect sessions");

static_assert((HolePunchingProcessor::kSessionShardCount & (HolePunchingProcessor::kSessionShardCount - 1)) == 0,
    "the shard count is a power of two");

/** "Refused connect request %1: %2" (info, rate-limited). */
void logRefusedConnect(
    const HolePunchingProcessor* processor,
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const api::ConnectRequest& request,
    const char* reason)
{
    VELA_LOG_LIMITED(kRefusedConnects, vela::utils::log::Level::info, processor,
        "Refused connect request %1: %2", logRequest(connection, request), reason);
}

} // namespace

QString logRequest(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const api::ConnectRequest& request)
{
    return QStringLiteral("from %1(%2) to %3, session id %4").arg(
        vela::utils::log::printable(request.originatingPeerId),
        connection->getSourceAddress().toString(),
        vela::utils::log::printable(request.destinationHostName),
        vela::utils::log::printable(request.connectSessionId));
}

HolePunchingProcessor::HolePunchingProcessor(
    const conf::Settings& settings,
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher,
    ListeningPeerPool* listeningPeerPool,
    stats::AbstractCollector* statisticsCollector)
    :
    RequestProcessor(cloudData, ReplayMemoryLimits::fromSettings(settings)),
    m_settings(settings),
    m_listeningPeerPool(listeningPeerPool),
    m_statisticsCollector(statisticsCollector)
{
    // A connect request is answered with a code and a response body, the two requests below with a
    // code alone. All three processors capture this object by raw pointer.
    dispatcher->registerRequestProcessor(
        api::ConnectRequest::kMethod,
        [this](ConnectionPtr connection, vela::stun::Message message)
        {
            processRequestWithOutput(
                &HolePunchingProcessor::connect, this, std::move(connection), std::move(message));
        });

    dispatcher->registerRequestProcessor(
        api::ConnectionAckRequest::kMethod,
        [this](ConnectionPtr connection, vela::stun::Message message)
        {
            processRequestWithNoOutput(
                &HolePunchingProcessor::onConnectionAckRequest, this,
                std::move(connection), std::move(message));
        });

    dispatcher->registerRequestProcessor(
        api::ConnectionResultRequest::kMethod,
        [this](ConnectionPtr connection, vela::stun::Message message)
        {
            processRequestWithNoOutput(
                &HolePunchingProcessor::connectionResult, this,
                std::move(connection), std::move(message));
        });
}

HolePunchingProcessor::~HolePunchingProcessor()
{
    stop();
    // Records still being written, and cluster look-ups, call back into this object.
    m_recordsBeingWritten.wait();
    m_lookUpsInFlight.wait();
}

void HolePunchingProcessor::setForwarding(AbstractSessionForwarding* forwarding)
{
    m_forwarding = forwarding;
}

void HolePunchingProcessor::connect(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    vela::stun::Message requestMessage,
    std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler)
{
    // A retransmission goes to its session whatever the pool says now: it gets the remembered
    // answer (or, before there is one, the session asks the server again, learning that it has
    // gone). Only the session's shard is locked here; the pool is not locked meanwhile.
    SessionShard& shard = shardOf(request.connectSessionId);
    if (connection->transportProtocol() == TransportProtocol::udp)
    {
        KwMutexLocker lock(&shard.mutex);
        const auto sessionIter = shard.activeSessions.find(request.connectSessionId);
        if (sessionIter != shard.activeSessions.end())
        {
            VELA_VERBOSE(this, "Connect request retransmit %1", logRequest(connection, request));
            // Once the client has its answer, the session answers every copy with that same
            // answer and nothing else: the copy is answered here, on this thread, without a trip
            // to the session's thread.
            const std::shared_ptr<ClientAnswer> answer = sessionIter->second.clientAnswer;
            KwMutexLocker answerLock(&answer->mutex);
            if (answer->given)
            {
                std::shared_ptr<const vela::stun::EncodedMessage> encoded = answer->encoded;
                answerLock.unlock();
                lock.unlock();
                answerCopy(connection, *answer, std::move(encoded), requestMessage.header,
                    std::move(completionHandler));
                return;
            }
            answerLock.unlock();
            sessionIter->second.fsm->onConnectRequest(
                connection, std::move(request),
                notingAnswer(sessionIter->second, std::move(completionHandler)));
            return;
        }
    }

    if (m_draining.load())
    {
        // Going away: a client is better off asking again (of another mediator) than starting a
        // session that may be cut short. The server hears nothing.
        ++m_refusedWhileDraining;
        return refuseConnect(connection, request, requestMessage.header, kDrainingReason);
    }

    bool absentHere = false;
    auto [resultCode, peerDataLocker] = validateConnectRequest(connection, request, &absentHere);
    if (absentHere)
    {
        return connectThroughCluster(
            connection, std::move(request), requestMessage.header, std::move(completionHandler));
    }
    if (resultCode != api::ResultCode::ok)
    {
        completionHandler(resultCode, api::ConnectResponse());
        return;
    }

    // The pool stays locked (peerDataLocker) until the session has its request: pool, then the
    // session's shard.
    KwMutexLocker lock(&shard.mutex);

    auto sessionIter = shard.activeSessions.find(request.connectSessionId);
    if (sessionIter == shard.activeSessions.end())
    {
        // A new session: within the caps, or refused before the server hears of it.
        if (const char* refusal = reserveSession(peerDataLocker->key()))
        {
            lock.unlock();
            peerDataLocker.reset();
            return refuseConnect(connection, request, requestMessage.header, refusal);
        }
        VELA_VERBOSE(this, "Connect request %1", logRequest(connection, request));
        sessionIter = addSession(shard, request.connectSessionId, peerDataLocker->key(),
            peerDataLocker->value(), nullptr);
        // The session lives on its client's thread: the client's requests and answers need no
        // trip to another thread, and what the session allocates is freed where it was made;
        // only its indication goes to the server's thread (and the ack comes from where it
        // arrives).
        sessionIter->second.fsm->bindToAioThread(connection->getAioThread());
        sessionIter->second.fsm->start();
    }
    else
    {
        // Created by a copy of the request that came in on another thread meanwhile.
        VELA_VERBOSE(this, "Connect request retransmit %1", logRequest(connection, request));
    }

    sessionIter->second.fsm->onConnectRequest(
        connection, std::move(request), notingAnswer(sessionIter->second, std::move(completionHandler)));

    lock.unlock();
    // peerDataLocker goes last, releasing the pool.
}

void HolePunchingProcessor::onConnectionAckRequest(
    const ConnectionPtr& connection,
    api::ConnectionAckRequest request,
    vela::stun::Message requestMessage,
    std::function<void(api::ResultCode)> completionHandler)
{
    MediaserverData ackServer;
    if (cloudData())
    {
        if (authenticateConnectionAck(connection, requestMessage, &ackServer) != api::ResultCode::ok)
        {
            VELA_DEBUG(this, "Connect ACK from %1, session id %2 is not authenticated",
                connection->getSourceAddress(), request.connectSessionId);
            completionHandler(api::ResultCode::notAuthorized);
            return;
        }
    }

    SessionShard& shard = shardOf(request.connectSessionId);
    KwMutexLocker lock(&shard.mutex);

    const auto sessionIter = shard.activeSessions.find(request.connectSessionId);
    if (sessionIter == shard.activeSessions.end())
    {
        lock.unlock();
        // Perhaps a session of another instance whose server is held here.
        if (m_forwarding
            && m_forwarding->relayConnectionAck(
                connection, cloudData() ? &ackServer : nullptr, request, completionHandler))
        {
            return;
        }
        VELA_DEBUG(this, "Connect ACK from %1, connection id %2 is unknown",
            connection->getSourceAddress(), request.connectSessionId);
        completionHandler(api::ResultCode::notFound);
        return;
    }

    if (cloudData() && sessionIter->second.server != ackServer)
    {
        VELA_DEBUG(this, "Connect ACK from %1, session id %2 comes from %3, not from the target %4",
            connection->getSourceAddress(), request.connectSessionId,
            ackServer.hostName(), sessionIter->second.server.hostName());
        completionHandler(api::ResultCode::notAuthorized);
        return;
    }

    VELA_DEBUG(this, "Connect ACK from %1, connection id %2",
        connection->getSourceAddress(), request.connectSessionId);
    sessionIter->second.fsm->onConnectionAckRequest(
        connection, std::move(request), std::move(completionHandler));
}

void HolePunchingProcessor::connectThroughCluster(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    vela::stun::Header requestHeader,
    std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler)
{
    const QByteArray hostName = request.destinationHostName;
    m_forwarding->lookUpServer(hostName,
        [this, connection, request = std::move(request), requestHeader = std::move(requestHeader),
            completionHandler = std::move(completionHandler),
            inFlight = m_lookUpsInFlight.getScopedIncrement()](std::optional<RemoteServer> server) mutable
        {
            // The answer comes on the store's thread, which carries every instance's look-ups
            // and bus messages: the session starts on the client's connection's thread instead.
            connection->getAioThread()->post(
                [this, connection, request = std::move(request), requestHeader = std::move(requestHeader),
                    completionHandler = std::move(completionHandler), server = std::move(server),
                    inFlight = std::move(inFlight)]() mutable
                {
                    startRemoteSession(connection, std::move(request), requestHeader, std::move(server),
                        std::move(completionHandler));
                });
        });
}

void HolePunchingProcessor::startRemoteSession(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    const vela::stun::Header& requestHeader,
    std::optional<RemoteServer> server,
    std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler)
{
    const char* failure = nullptr;
    if (!server)
        failure = "host is unknown";
    else if (!server->data.isListening)
        failure = "host is not listening";
    else if ((server->data.connectionMethods & request.connectionMethods
        & api::ConnectionMethod::udpHolePunching) == 0)
    {
        failure = "no suitable connection method";
    }
    if (failure)
    {
        VELA_DEBUG(this, "Failed connect request %1: %2", logRequest(connection, request), failure);
        logRefusedConnect(this, connection, request, failure);
        completionHandler(api::ResultCode::notFound, api::ConnectResponse());
        return;
    }

    SessionShard& shard = shardOf(request.connectSessionId);
    KwMutexLocker lock(&shard.mutex);
    if (m_stopped.load())
    {
        lock.unlock();
        completionHandler(api::ResultCode::notFound, api::ConnectResponse());
        return;
    }

    auto sessionIter = shard.activeSessions.find(request.connectSessionId);
    if (sessionIter == shard.activeSessions.end())
    {
        if (m_draining.load())
        {
            lock.unlock();
            ++m_refusedWhileDraining;
            return refuseConnect(connection, request, requestHeader, kDrainingReason);
        }
        if (const char* refusal = reserveSession(server->key))
        {
            lock.unlock();
            return refuseConnect(connection, request, requestHeader, refusal);
        }

        VELA_VERBOSE(this, "Connect request %1 for a server of instance %2",
            logRequest(connection, request), server->instanceId);
        ++m_forwardedSessions;
        sessionIter = addSession(shard, request.connectSessionId, server->key, server->data,
            [forwarding = m_forwarding, server = *server, sessionId = request.connectSessionId](
                vela::stun::Message indication)
            {
                forwarding->requestConnection(server, sessionId, std::move(indication));
            });
        ConnectSessionContext& session = sessionIter->second;
        session.remoteInstance = server->instanceId;
        // The session lives on its client's thread, as a local one.
        session.fsm->bindToAioThread(connection->getAioThread());
        session.fsm->start();
    }
    else
    {
        // Started by a copy of the request whose look-up answered first.
        VELA_VERBOSE(this, "Connect request retransmit %1", logRequest(connection, request));
    }

    sessionIter->second.fsm->onConnectRequest(
        connection, std::move(request), notingAnswer(sessionIter->second, std::move(completionHandler)));
}

HolePunchingProcessor::ConnectSessionMap::iterator HolePunchingProcessor::addSession(
    SessionShard& shard,
    const QByteArray& sessionId,
    const MediaserverData& server,
    const ListeningPeerData& serverData,
    UDPHolePunchingConnectionInitiationFsm::RemoteSender remoteSender)
{
    // A new session under the id of one reported earlier: its result is its own.
    const auto reported = shard.reportedSessions.find(sessionId);
    if (reported != shard.reportedSessions.end() && reported->second.written)
        shard.reportedSessions.erase(reported);

    const auto sessionIter = shard.activeSessions.emplace(sessionId, ConnectSessionContext()).first;
    ConnectSessionContext& session = sessionIter->second;
    session.server = server;
    // The finish handler knows its session by id and by the address of its entry, which is
    // known before the state machine exists; the state machine cannot finish before start().
    session.fsm = std::make_unique<UDPHolePunchingConnectionInitiationFsm>(
        sessionId,
        serverData,
        [this, sessionId, entry = &session](api::NatTraversalResultCode result)
        {
            connectSessionFinished(sessionId, entry, result);
        },
        m_settings,
        std::move(remoteSender));
    return sessionIter;
}

HolePunchingProcessor::ConnectSessionContext* HolePunchingProcessor::remoteSession(
    SessionShard& shard, const QString& fromInstance, const QByteArray& sessionId)
{
    const auto sessionIter = shard.activeSessions.find(sessionId);
    if (sessionIter == shard.activeSessions.end() || sessionIter->second.remoteInstance.isEmpty()
        || sessionIter->second.remoteInstance != fromInstance)
    {
        return nullptr;
    }
    return &sessionIter->second;
}

void HolePunchingProcessor::onForwardedConnectionAck(
    const QString& fromInstance,
    UDPHolePunchingConnectionInitiationFsm::AckSource source,
    api::ConnectionAckRequest request)
{
    SessionShard& shard = shardOf(request.connectSessionId);
    const KwMutexLocker lock(&shard.mutex);
    ConnectSessionContext* session = remoteSession(shard, fromInstance, request.connectSessionId);
    if (!session)
    {
        VELA_DEBUG(this, "Connect ACK relayed by %1 for session %2, which does not run here for it",
            fromInstance, vela::utils::log::printable(request.connectSessionId));
        return;
    }
    VELA_DEBUG(this, "Connect ACK from %1 relayed by %2, session id %3", source.address, fromInstance,
        vela::utils::log::printable(request.connectSessionId));
    // The server has had its answer from its own instance.
    session->fsm->onConnectionAckRequest(std::move(source), std::move(request), [](api::ResultCode) {});
}

void HolePunchingProcessor::onForwardingFailed(
    const QString& fromInstance,
    const QByteArray& sessionId,
    api::ResultCode resultCode,
    ForwardingFailure failure)
{
    SessionShard& shard = shardOf(sessionId);
    const KwMutexLocker lock(&shard.mutex);
    ConnectSessionContext* session = remoteSession(shard, fromInstance, sessionId);
    if (!session)
        return;
    if (failure == ForwardingFailure::notDelivered && session->indicationDelivered)
    {
        VELA_VERBOSE(this, "Session %1: a copy of the indication did not get to %2; the server has one",
            vela::utils::log::printable(sessionId), fromInstance);
        return;
    }
    session->fsm->onServerUnreachable(resultCode);
}

void HolePunchingProcessor::onForwardingDelivered(const QString& toInstance, const QByteArray& sessionId)
{
    SessionShard& shard = shardOf(sessionId);
    const KwMutexLocker lock(&shard.mutex);
    if (ConnectSessionContext* session = remoteSession(shard, toInstance, sessionId))
        session->indicationDelivered = true;
}

void HolePunchingProcessor::refuseConnect(
    const ConnectionPtr& connection,
    const api::ConnectRequest& request,
    const vela::stun::Header& requestHeader,
    const char* reason)
{
    VELA_DEBUG(this, "Failed connect request %1: %2", logRequest(connection, request), reason);
    logRefusedConnect(this, connection, request, reason);
    sendErrorResponse(
        connection, requestHeader, api::ResultCode::otherLogicError,
        api::resultCodeToStunErrorCode(api::ResultCode::otherLogicError), QByteArray(reason));
}

void HolePunchingProcessor::connectionResult(
    const ConnectionPtr& connection,
    api::ConnectionResultRequest request,
    vela::stun::Message /*requestMessage*/,
    std::function<void(api::ResultCode)> completionHandler)
{
    SessionShard& shard = shardOf(request.connectSessionId);
    KwMutexLocker lock(&shard.mutex);
    forgetOldReportedSessions(shard, std::chrono::steady_clock::now());

    const auto reported = shard.reportedSessions.find(request.connectSessionId);
    if (reported != shard.reportedSessions.end())
    {
        // A copy of a result already reported: a retransmission or a late report.
        if (reported->second.written)
        {
            VELA_VERBOSE(this, "Connect result from %1, session id %2 is a copy; the result is stored",
                connection->getSourceAddress(), request.connectSessionId);
            completionHandler(api::ResultCode::ok);
        }
        else if (reported->second.heldAnswers.size() < kMaxHeldResultAnswers)
        {
            VELA_VERBOSE(this, "Connect result from %1, session id %2 is a copy; answered once stored",
                connection->getSourceAddress(), request.connectSessionId);
            reported->second.heldAnswers.push_back(std::move(completionHandler));
        }
        return;
    }

    const auto sessionIter = shard.activeSessions.find(request.connectSessionId);
    if (sessionIter == shard.activeSessions.end())
    {
        VELA_DEBUG(this, "Connect result from %1, connection id %2 is unknown",
            connection->getSourceAddress(), request.connectSessionId);
        completionHandler(api::ResultCode::notFound);
        return;
    }

    VELA_VERBOSE(this, "Connect result from %1, connection id %2, result: %3",
        connection->getSourceAddress(), request.connectSessionId, api::toString(request.resultCode));

    stats::ConnectSession statisticsInfo = sessionIter->second.fsm->statisticsInfo();
    statisticsInfo.resultCode = request.resultCode;
    statisticsInfo.endTime = vela::utils::utcTime();
    const QByteArray sessionId = request.connectSessionId;
    shard.reportedSessions[sessionId].heldAnswers.push_back(std::move(completionHandler));
    lock.unlock();

    if (!m_statisticsCollector)
    {
        resultWritten(sessionId, std::move(request), stats::SaveOutcome::disabled);
        return;
    }
    // The outcome comes on the writer's thread and goes to the thread of the client's connection,
    // where the session lives: there its answers leave and its state machine hears of it without
    // another hand-over, and what was made there is freed there. The writer only hands it over.
    vela::network::aio::AbstractAioThread* const clientThread = connection->getAioThread();
    m_statisticsCollector->saveConnectSessionStatistics(
        std::move(statisticsInfo),
        [this, clientThread, sessionId, request = std::move(request),
            writing = m_recordsBeingWritten.getScopedIncrement()](stats::SaveOutcome outcome) mutable
        {
            handOverWrittenResult(clientThread,
                WrittenResult{std::move(sessionId), std::move(request), outcome, std::move(writing)});
        });
}

void HolePunchingProcessor::handOverWrittenResult(
    vela::network::aio::AbstractAioThread* thread, WrittenResult result)
{
    WrittenResults* box = nullptr;
    {
        const KwMutexLocker lock(&m_writtenResultsMutex);
        auto& slot = m_writtenResults[thread];
        if (!slot)
            slot = std::make_unique<WrittenResults>();
        box = slot.get(); //< never erased: one per I/O thread
    }
    {
        const KwMutexLocker lock(&box->mutex);
        box->results.push_back(std::move(result));
        if (box->drainQueued)
            return;
        box->drainQueued = true;
    }
    thread->post(
        [this, box, draining = m_recordsBeingWritten.getScopedIncrement()]()
        {
            drainWrittenResults(box);
        });
}

void HolePunchingProcessor::drainWrittenResults(WrittenResults* box)
{
    std::vector<WrittenResult> results;
    {
        const KwMutexLocker lock(&box->mutex);
        results.swap(box->results);
        box->drainQueued = false;
    }
    for (WrittenResult& result: results)
        resultWritten(result.sessionId, std::move(result.request), result.outcome);
}

void HolePunchingProcessor::resultWritten(
    const QByteArray& sessionId,
    api::ConnectionResultRequest request,
    stats::SaveOutcome outcome)
{
    const auto now = std::chrono::steady_clock::now();
    SessionShard& shard = shardOf(sessionId);
    KwMutexLocker lock(&shard.mutex);
    auto& reported = shard.reportedSessions[sessionId];
    auto heldAnswers = std::exchange(reported.heldAnswers, {});
    reported.written = true;
    reported.forgetAt = now + m_settings.connectionParameters().reportedSessionMemoryTime;
    shard.reportedOrder.emplace_back(reported.forgetAt, sessionId);
    ++m_rememberedSessionCount;
    forgetOldReportedSessions(shard, now);

    VELA_VERBOSE(this, "Connect session %1: result %2 (%3)", sessionId,
        api::toString(request.resultCode),
        outcome == stats::SaveOutcome::stored ? "stored"
            : outcome == stats::SaveOutcome::failed ? "not stored" : "statistics off");

    const auto sessionIter = shard.activeSessions.find(sessionId);
    if (sessionIter != shard.activeSessions.end())
        sessionIter->second.fsm->onConnectionResultRequest(std::move(request), [](api::ResultCode) {});
    lock.unlock();

    // A failed write is answered all the same: the client's report was received. The answers go
    // straight to the client's connection, without the shard's lock; the session, on its own
    // thread, just ends.
    for (auto& answer: heldAnswers)
        answer(api::ResultCode::ok);
}

void HolePunchingProcessor::forgetOldReportedSessions(
    SessionShard& shard, std::chrono::steady_clock::time_point now)
{
    const std::size_t maxSize = m_settings.connectionParameters().reportedSessionMemorySize;
    while (!shard.reportedOrder.empty()
        && (shard.reportedOrder.front().first <= now || m_rememberedSessionCount.load() > maxSize))
    {
        // The entry may have been replaced by a newer session under the same id meanwhile.
        const auto& [forgetAt, sessionId] = shard.reportedOrder.front();
        const auto entry = shard.reportedSessions.find(sessionId);
        if (entry != shard.reportedSessions.end() && entry->second.written && entry->second.forgetAt == forgetAt)
            shard.reportedSessions.erase(entry);
        shard.reportedOrder.pop_front();
        --m_rememberedSessionCount;
    }
}

void HolePunchingProcessor::stop()
{
    m_stopped = true; //< before the shards are taken: a look-up answered later starts nothing
    std::vector<ConnectSessionMap> taken;
    taken.reserve(m_shards.size());
    {
        // Every shard at once, in index order, so that no session starts or ends half-way.
        std::vector<KwMutexLocker> locks;
        locks.reserve(m_shards.size());
        for (auto& shard: m_shards)
            locks.emplace_back(&shard.mutex);
        std::vector<KwMutexLocker> countLocks;
        countLocks.reserve(m_serverCounts.size());
        for (auto& countShard: m_serverCounts)
            countLocks.emplace_back(&countShard.mutex);
        std::size_t count = 0;
        for (auto& shard: m_shards)
        {
            count += shard.activeSessions.size();
            taken.push_back(std::exchange(shard.activeSessions, {}));
        }
        for (auto& countShard: m_serverCounts)
            countShard.sessionsPerServer.clear();
        if (count != 0 && m_activeSessionCount.fetch_sub(count) == count)
        {
            const KwMutexLocker waitLock(&m_waitMutex);
            m_sessionsChanged.wakeAll();
        }
    }

    std::size_t total = 0;
    for (const auto& sessions: taken)
        total += sessions.size();
    if (total == 0)
        return;

    std::promise<void> allStopped;
    auto allStoppedFuture = allStopped.get_future();
    {
        vela::utils::BarrierHandler barrier([&allStopped]() { allStopped.set_value(); });
        for (auto& sessions: taken)
        {
            for (auto& session: sessions)
                session.second.fsm->pleaseStop(barrier.fork());
        }
    }
    allStoppedFuture.wait();
    // Every state machine has stopped on its thread: destroying them here is safe.
}

std::size_t HolePunchingProcessor::activeSessionCount() const
{
    // Shard by shard under each one's mutex: a session whose end has been logged is not counted.
    std::size_t count = 0;
    for (const auto& shard: m_shards)
    {
        const KwMutexLocker lock(&shard.mutex);
        count += shard.activeSessions.size();
    }
    return count;
}

HolePunchingProcessor::SessionShard& HolePunchingProcessor::shardOf(const QByteArray& sessionId)
{
    // FNV-1a over the id's bytes.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte: sessionId)
    {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return m_shards[static_cast<std::size_t>(hash ^ (hash >> 32)) & (kSessionShardCount - 1)];
}

HolePunchingProcessor::ServerCountShard& HolePunchingProcessor::countShardOf(const MediaserverData& server)
{
    // FNV-1a over the system id, a separator and the server id.
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](const QByteArray& bytes)
    {
        for (const char byte: bytes)
        {
            hash ^= static_cast<unsigned char>(byte);
            hash *= 1099511628211ull;
        }
    };
    add(server.systemId);
    hash ^= 0xFFu;
    hash *= 1099511628211ull;
    add(server.serverId);
    return m_serverCounts[static_cast<std::size_t>(hash ^ (hash >> 32)) & (kServerCountShardCount - 1)];
}

const char* HolePunchingProcessor::reserveSession(const MediaserverData& server)
{
    const conf::ConnectionParameters& limits = m_settings.connectionParameters();
    if (m_activeSessionCount.fetch_add(1) >= limits.maxSessions)
    {
        --m_activeSessionCount;
        ++m_refusedInTotal;
        return kTotalLimitReason;
    }

    ServerCountShard& countShard = countShardOf(server);
    const KwMutexLocker lock(&countShard.mutex);
    std::size_t& count = countShard.sessionsPerServer[server];
    if (count >= limits.maxSessionsPerServer)
    {
        if (count == 0)
            countShard.sessionsPerServer.erase(server);
        --m_activeSessionCount;
        ++m_refusedPerServer;
        return kPerServerLimitReason;
    }
    ++count;
    return nullptr;
}

void HolePunchingProcessor::releaseSession(const MediaserverData& server)
{
    {
        ServerCountShard& countShard = countShardOf(server);
        const KwMutexLocker lock(&countShard.mutex);
        const auto count = countShard.sessionsPerServer.find(server);
        if (count != countShard.sessionsPerServer.end() && --count->second == 0)
            countShard.sessionsPerServer.erase(count);
    }
    if (m_activeSessionCount.fetch_sub(1) == 1)
    {
        // The last session has ended: a waiter checks the count under m_waitMutex.
        const KwMutexLocker lock(&m_waitMutex);
        m_sessionsChanged.wakeAll();
    }
}

std::pair<api::ResultCode, boost::optional<ListeningPeerPool::ConstDataLocker>>
    HolePunchingProcessor::validateConnectRequest(
        const ConnectionPtr& connection, const api::ConnectRequest& request, bool* absentHere)
{
    using Result = std::pair<api::ResultCode, boost::optional<ListeningPeerPool::ConstDataLocker>>;

    if (connection->transportProtocol() != TransportProtocol::udp)
    {
        VELA_DEBUG(this, "Failed connect request %1: only UDP hole punching is supported for now",
            logRequest(connection, request));
        logRefusedConnect(this, connection, request, "only UDP hole punching is supported for now");
        return Result(api::ResultCode::badRequest, boost::none);
    }

    auto peerDataLocker = m_listeningPeerPool->findAndLockPeerDataByHostName(
        request.destinationHostName);
    if (!peerDataLocker && m_forwarding)
    {
        *absentHere = true;
        return Result(api::ResultCode::notFound, boost::none);
    }
    if (!peerDataLocker)
    {
        VELA_DEBUG(this, "Failed connect request %1: host is unknown",
            logRequest(connection, request));
        logRefusedConnect(this, connection, request, "host is unknown");
        return Result(api::ResultCode::notFound, boost::none);
    }

    const ListeningPeerData& peerData = peerDataLocker->value();
    const char* failure = nullptr;
    if (!peerData.isListening)
    {
        failure = "host is not listening";
    }
    else if ((peerData.connectionMethods & request.connectionMethods
        & api::ConnectionMethod::udpHolePunching) == 0)
    {
        failure = "no suitable connection method";
    }
    else if (peerData.peerConnection.expired())
    {
        failure = "no connection to the target peer";
    }

    if (failure)
    {
        peerDataLocker.reset(); //< the pool is not held while logging
        VELA_DEBUG(this, "Failed connect request %1: %2", logRequest(connection, request), failure);
        logRefusedConnect(this, connection, request, failure);
        return Result(api::ResultCode::notFound, boost::none);
    }

    return Result(api::ResultCode::ok, std::move(peerDataLocker));
}

void HolePunchingProcessor::connectSessionFinished(
    const QByteArray& sessionId,
    const ConnectSessionContext* session,
    api::NatTraversalResultCode result)
{
    SessionShard& shard = shardOf(sessionId);
    ConnectSessionMap::node_type finished;
    {
        const KwMutexLocker lock(&shard.mutex);

        // After stop() the session's entry is in the map that stop() took, and the table may be
        // empty or hold a newer session under the same id: only the session's own entry is erased.
        const auto currentIter = shard.activeSessions.find(sessionId);
        if (currentIter == shard.activeSessions.end() || &currentIter->second != session)
            return;

        VELA_VERBOSE(this, "Connect session %1 finished with result %2",
            sessionId, api::toString(result));
        m_finishedSessions.add(finishedSessionSlot(shard, sessionId, result));
        // The line's texts and the record's copy are made only where info lines can be written.
        if (vela::utils::log::mayBeLogged(vela::utils::log::Level::info))
        {
            logSessionEnd(
                sessionId,
                currentIter->second.fsm->statisticsInfo(),
                shard.reportedSessions.count(sessionId) != 0,
                result,
                currentIter->second.clientAnswer->code.load());
        }
        // Out of the table and out of the counts at once: a session that starts as soon as
        // this one is seen gone is not refused for it.
        finished = shard.activeSessions.extract(currentIter);
        releaseSession(finished.mapped().server);
    }
    // Destroyed without the shard's lock: the state machine, whose done() is running on this
    // thread, frees much.
    finished = {};
}

std::size_t HolePunchingProcessor::finishedSessionSlot(
    const SessionShard& shard, const QByteArray& sessionId, api::NatTraversalResultCode result)
{
    // A session whose client reported has its entry among the reported ones.
    if (shard.reportedSessions.count(sessionId) == 0)
        return kNoResultSlot;
    const auto value = static_cast<std::int64_t>(result);
    return value >= 0 && value <= static_cast<std::int64_t>(kMaxReportedResult)
        ? static_cast<std::size_t>(value) : kOtherResultSlot;
}

QString HolePunchingProcessor::finishedSessionSlotName(std::size_t slot)
{
    if (slot <= kMaxReportedResult)
        return api::toString(static_cast<api::NatTraversalResultCode>(slot));
    return slot == kNoResultSlot ? QStringLiteral("noResult") : QStringLiteral("other");
}

void HolePunchingProcessor::logSessionEnd(
    const QByteArray& sessionId,
    const stats::ConnectSession& record,
    bool resultReported,
    api::NatTraversalResultCode result,
    int clientAnswer)
{
    using namespace std::chrono;
    const qint64 durationMs = record.startTime == system_clock::time_point()
        ? 0
        : (qint64) duration_cast<milliseconds>(vela::utils::utcTime() - record.startTime).count();
    const QString outcome = resultReported
        ? QStringLiteral("result %1 reported by the client").arg(api::toString(result))
        : QStringLiteral("no result reported; the client was answered %1").arg(
            clientAnswer < 0
                ? QStringLiteral("nothing")
                : QString(api::toString(static_cast<api::ResultCode>(clientAnswer))));
    VELA_LOG_LIMITED(kSessionEnds, vela::utils::log::Level::info, this,
        "Connect session %1 to %2 ended: %3; %4 ms",
        vela::utils::log::printable(sessionId),
        vela::utils::log::printable(record.destinationHostName),
        outcome, durationMs);
}

void HolePunchingProcessor::answerCopy(
    const ConnectionPtr& connection,
    ClientAnswer& answer,
    std::shared_ptr<const vela::stun::EncodedMessage> encoded,
    const vela::stun::Header& requestHeader,
    std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler)
{
    if (!encoded)
    {
        // The first copy since the answer was given encodes it for the copies to come. Copies
        // racing here each encode the same bytes; the first to store them wins.
        KwMutexLocker answerLock(&answer.mutex);
        const api::ResultCode resultCode = answer.resultCode;
        api::ConnectResponse response = answer.response;
        answerLock.unlock();
        encoded = vela::stun::EncodedMessage::encode(makeResponse(requestHeader, resultCode, &response));
        if (!encoded)
        {
            completionHandler(resultCode, std::move(response));
            return;
        }
        answerLock.relock();
        if (answer.encoded)
            encoded = answer.encoded;
        else
            answer.encoded = encoded;
    }

    if (connection->sendEncoded(*encoded, requestHeader.transactionId))
        return;

    KwMutexLocker answerLock(&answer.mutex);
    const api::ResultCode resultCode = answer.resultCode;
    api::ConnectResponse response = answer.response;
    answerLock.unlock();
    completionHandler(resultCode, std::move(response));
}

std::function<void(api::ResultCode, api::ConnectResponse)> HolePunchingProcessor::notingAnswer(
    const ConnectSessionContext& session,
    std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler)
{
    // Called from inside the state machine on its thread, possibly with its shard's mutex held:
    // the answer's own mutex comes after the shard's, and nothing is called under it.
    return
        [answer = session.clientAnswer, handler = std::move(completionHandler)](
            api::ResultCode resultCode, api::ConnectResponse response)
        {
            answer->code.store(static_cast<int>(resultCode));
            {
                const KwMutexLocker lock(&answer->mutex);
                answer->given = true;
                answer->resultCode = resultCode;
                answer->response = response;
                answer->encoded = nullptr; //< encoded again from this answer when a copy needs it
            }
            if (handler)
                handler(resultCode, std::move(response));
        };
}

void HolePunchingProcessor::startDraining()
{
    m_draining = true;
}

bool HolePunchingProcessor::waitUntilNoSessions(std::chrono::steady_clock::time_point deadline)
{
    KwMutexLocker lock(&m_waitMutex);
    while (m_activeSessionCount.load() != 0 && !m_waitInterrupted)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        m_sessionsChanged.waitFor(&lock, deadline - now);
    }
    return m_activeSessionCount.load() == 0;
}

void HolePunchingProcessor::interruptWaiting()
{
    const KwMutexLocker lock(&m_waitMutex);
    m_waitInterrupted = true;
    m_sessionsChanged.wakeAll();
}

api::ResultCode HolePunchingProcessor::authenticateConnectionAck(
    const ConnectionPtr& connection,
    vela::stun::Message& requestMessage,
    MediaserverData* outServer)
{
    QByteArray errorMessage;
    // The error text is not passed on; the caller gets only the code and writes its own log line.
    return getMediaserverData(connection, requestMessage, outServer, &errorMessage);
}

} // namespace vela::hpm
