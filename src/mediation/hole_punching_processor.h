#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_serializer.h"
#include "platform/utils/counter.h"
#include "platform/utils/keyed_hash.h"
#include "platform/utils/metrics/metrics.h"
#include "platform/utils/mutex.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/mediaserver_data.h"
#include "src/cloud/request_processor.h"
#include "src/mediation/session_forwarding.h"
#include "src/mediation/udp_hole_punching_connection_initiation_fsm.h"
#include "src/process/settings.h"
#include "src/statistics/abstract_collector.h"

namespace vela::hpm {

/**
 * The STUN entry of connection mediation: connect (0x56), connectionAck (0x53) and
 * connectionResult (0x57). Checks each connect request against the listening peer pool, runs one
 * UDPHolePunchingConnectionInitiationFsm per connect session id, routes acks and results to their
 * session and hands every reported result to statistics.
 *
 * With a cloud data provider, a connectionAck must authenticate (SystemId, ServerId, message
 * integrity) as the server that its session targets; any other ack is answered notAuthorized and
 * changes nothing. Without the cloud, acks are matched by session id alone.
 *
 * A connect request over UDP whose session id is already running is handed to that session
 * before any check against the pool, so that a retransmission always gets the session's
 * remembered answer, also once the server has left the pool.
 *
 * A connectionResult is answered only once the session's statistics record is committed (a
 * failed write is answered all the same: the collector logs and counts it). Its copies (a
 * client's retransmissions, a late report) store nothing more: those that arrive while the
 * record is being written are answered with it; those that arrive after are answered ok from a
 * memory of reported sessions (cloudConnect/reportedSessionMemorySize entries at most, each kept
 * cloudConnect/reportedSessionMemoryTime after its record was written). One row per session.
 *
 * Sessions are capped per target server (cloudConnect/maxSessionsPerServer) and in the process
 * (cloudConnect/maxSessions). A connect that would start a session beyond a cap is answered at
 * once with otherLogicError and a reason phrase naming the cap; the server is told nothing.
 * Copies of a running session's connect are not new sessions and always reach it.
 *
 * Every session that ends is one info line (rate-limited): its id, target, the result the client
 * reported (or the answer it was given when it reported none) and its duration.
 *
 * In a cluster (setForwarding()), a connect for a server that is not in the pool is looked up on
 * the other instances; when another instance holds it, the session runs here as any other, with
 * the same caps, answers, time-outs and single statistics row, but its connectionRequested goes
 * to that instance (AbstractSessionForwarding::requestConnection()), which sends it over the
 * server's connection and relays the server's ack back (onForwardedConnectionAck()). An ack
 * for a session that does not run here is offered to the forwarding, which relays it when the
 * session was forwarded here. Relayed acks and failures are taken only from the instance that
 * the session's request went to.
 *
 * Draining (startDraining(), at a SIGTERM): connect requests that would start a new session are
 * answered at once with otherLogicError "Mediator is shutting down"; running sessions, their
 * acks, results and retransmitted connects go on as before until they end.
 *
 * Threads: any I/O thread may call in. The session tables are split into kSessionShardCount
 * shards by connect session id, each behind its own mutex, so that sessions on different shards
 * never wait for one another; the caps are kept by an atomic count (in total) and by small tables
 * split the same way by target server, each under its own mutex (per server), taken only when a
 * session starts or ends.
 *
 * Lock order: a pool shard's lock, then one session shard's mutex, then one count shard's mutex
 * or m_waitMutex; never the reverse. A thread holds one session shard's mutex and one count
 * shard's mutex at a time, except stop(), which takes every session shard's in index order, then
 * every count shard's in index order. The written-results mutexes are taken alone.
 *
 * Each session lives on the I/O thread of its client's connection; the statistics writer hands
 * written results to those threads (one drain per thread and batch).
 */
class HolePunchingProcessor: public RequestProcessor
{
public:
    HolePunchingProcessor(
        const conf::Settings& settings,
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher,
        ListeningPeerPool* listeningPeerPool,
        stats::AbstractCollector* statisticsCollector);
    /** Calls stop(). */
    virtual ~HolePunchingProcessor() override;

    HolePunchingProcessor(const HolePunchingProcessor&) = delete;
    HolePunchingProcessor& operator=(const HolePunchingProcessor&) = delete;

    void connect(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        vela::stun::Message requestMessage,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    void onConnectionAckRequest(
        const ConnectionPtr& connection,
        api::ConnectionAckRequest request,
        vela::stun::Message requestMessage,
        std::function<void(api::ResultCode)> completionHandler);

    void connectionResult(
        const ConnectionPtr& connection,
        api::ConnectionResultRequest request,
        vela::stun::Message requestMessage,
        std::function<void(api::ResultCode)> completionHandler);

    /**
     * Makes the processor part of a cluster; `forwarding` must outlive it. Call once, before any
     * request arrives.
     */
    void setForwarding(AbstractSessionForwarding* forwarding);

    /**
     * The server's ack for session `sessionId`, received by instance `fromInstance`, which holds
     * the server. Ignored unless the session runs here and its request went to that instance.
     */
    void onForwardedConnectionAck(
        const QString& fromInstance,
        UDPHolePunchingConnectionInitiationFsm::AckSource source,
        api::ConnectionAckRequest request);

    /** How a forwarded indication failed. */
    enum class ForwardingFailure
    {
        /** The server's instance could not tell the server (forwardingFailed). */
        serverUnreachable,
        /** The indication did not get to the server's instance (the store or its inbox away). */
        notDelivered,
    };

    /**
     * The server of session `sessionId` could not be told by instance `fromInstance`, or the
     * indication did not get there: a client still waiting gets `resultCode`. Ignored unless the
     * session runs here and its request went to that instance, and ignored for an indication
     * not delivered once an earlier one of the session has been (the server has been told; its
     * ack may still come once the store is back, or the ack wait ends the session).
     */
    void onForwardingFailed(
        const QString& fromInstance,
        const QByteArray& sessionId,
        api::ResultCode resultCode,
        ForwardingFailure failure = ForwardingFailure::serverUnreachable);

    /** An indication of session `sessionId` got to `toInstance`. */
    void onForwardingDelivered(const QString& toInstance, const QByteArray& sessionId);

    /** Sessions started here whose server another instance holds. */
    std::uint64_t forwardedSessionCount() const { return m_forwardedSessions.load(); }

    /**
     * Stops every session, each on its own I/O thread, and returns when all have stopped; their
     * finish handlers are not called. Connects looked up in the cluster meanwhile are answered
     * notFound. Call from outside the I/O threads.
     */
    void stop();

    /** Number of sessions running (for tests and reports). */
    std::size_t activeSessionCount() const;

    /** From now on no new session starts (see the class comment). Any thread. */
    void startDraining();

    /**
     * Blocks until no session runs, `deadline` passes or interruptWaiting() is called; returns
     * whether no session runs. Call from outside the I/O threads.
     */
    bool waitUntilNoSessions(std::chrono::steady_clock::time_point deadline);

    /** Makes a waitUntilNoSessions() running now, or called later, return at once. Any thread. */
    void interruptWaiting();

    static constexpr char kDrainingReason[] = "Mediator is shutting down";

    /** connect requests refused because the mediator is draining. */
    std::uint64_t connectsRefusedWhileDraining() const { return m_refusedWhileDraining.load(); }

    /** Copies of a connectionResult held until the record is written, per session, at most. */
    static constexpr std::size_t kMaxHeldResultAnswers = 16;

    static constexpr char kPerServerLimitReason[] = "Too many connect sessions to this server";
    static constexpr char kTotalLimitReason[] = "Too many connect sessions";

    /**
     * Sessions that ended, by slot: the NatTraversalResultCode their client reported (0 to
     * kMaxReportedResult), kOtherResultSlot for a reported value outside them, kNoResultSlot for
     * a session that ended without a result (its time-outs, its server gone). Sessions ended by
     * stop() are not counted.
     */
    static constexpr std::size_t kMaxReportedResult = 10;
    static constexpr std::size_t kOtherResultSlot = kMaxReportedResult + 1;
    static constexpr std::size_t kNoResultSlot = kMaxReportedResult + 2;
    static constexpr std::size_t kSessionResultSlots = kMaxReportedResult + 3;
    std::uint64_t finishedSessionCount(std::size_t slot) const { return m_finishedSessions.value(slot); }
    /** The slot's name in the metrics: the result code's name, "other" or "noResult". */
    static QString finishedSessionSlotName(std::size_t slot);

    /** connect requests refused by cloudConnect/maxSessionsPerServer. */
    std::uint64_t connectsRefusedPerServer() const { return m_refusedPerServer.load(); }
    /** connect requests refused by cloudConnect/maxSessions. */
    std::uint64_t connectsRefusedInTotal() const { return m_refusedInTotal.load(); }

private:
    /**
     * The answer a session's client was given, shared by the session and the answers it hands out.
     * Written on the session's thread as the answer leaves; read by any thread.
     */
    struct ClientAnswer
    {
        std::atomic<int> code{-1}; //< the last ResultCode answered, -1 before any
        mutable KwMutex mutex; //< guards the four below
        bool given = false; //< an answer has been given, and every copy of the request gets the same
        api::ResultCode resultCode = api::ResultCode::ok;
        api::ConnectResponse response;
        /**
         * The answer's wire form, made by the first copy answered: copies are sent these bytes
         * under their own transaction ids. Null before; also null when the answer cannot be kept
         * so, and then each copy is answered from the fields above.
         */
        std::shared_ptr<const vela::stun::EncodedMessage> encoded;
    };

    /** One running session: its state machine and the server it targets. */
    struct ConnectSessionContext
    {
        /** The state machine; owned. */
        std::unique_ptr<UDPHolePunchingConnectionInitiationFsm> fsm;
        /** Identity of the target server, which alone may acknowledge the session. */
        MediaserverData server;
        /** The instance holding the server when another one does; empty for a server held here. */
        QString remoteInstance;
        /** An indication of the session has got to remoteInstance. */
        bool indicationDelivered = false;
        /** The answer given to the client's connect. */
        std::shared_ptr<ClientAnswer> clientAnswer = std::make_shared<ClientAnswer>();
    };

    // Node-based: a session's finish handler holds the address of its own entry, which stays put
    // while other entries come and go (and goes with the map that stop() takes).
    using ConnectSessionMap = std::map<QByteArray, ConnectSessionContext>;

public:
    /** Shards of the session tables; a power of two. */
    static constexpr std::size_t kSessionShardCount = 32;

private:

    /**
     * Keyed: the ids are the clients' choice, and under a hash that is known a client could give
     * its sessions ids that all fall into one bucket.
     */
    struct SessionIdHash
    {
        std::size_t operator()(const QByteArray& sessionId) const
        {
            return static_cast<std::size_t>(
                vela::utils::keyedHash(sessionId.constData(), static_cast<std::size_t>(sessionId.size())));
        }
    };

    /** A session whose result has been reported: its record is being written, or has been. */
    struct ReportedSession
    {
        /** Answers held until the record is written; empty once it is. */
        std::vector<std::function<void(api::ResultCode)>> heldAnswers;
        /** The record has been written (or has failed): copies are answered at once. */
        bool written = false;
        /** Once written: when the entry is forgotten. */
        std::chrono::steady_clock::time_point forgetAt;
    };

    /**
     * The pool's entry of the request's target, or the answer to give. `absentHere` is set (and
     * nothing logged) when the target is not in the pool and the other instances may hold it.
     */
    std::pair<api::ResultCode, boost::optional<ListeningPeerPool::ConstDataLocker>>
        validateConnectRequest(
            const ConnectionPtr& connection, const api::ConnectRequest& request, bool* absentHere);

    /** A connect whose target is not here: asks the other instances (see the class comment). */
    void connectThroughCluster(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        vela::stun::Header requestHeader,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    /** The cluster's answer to connectThroughCluster()'s look-up. */
    void startRemoteSession(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        const vela::stun::Header& requestHeader,
        std::optional<RemoteServer> server,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    /** Answers a connect that would start a session refused by `reason` (logged, counted by the caller). */
    void refuseConnect(
        const ConnectionPtr& connection,
        const api::ConnectRequest& request,
        const vela::stun::Header& requestHeader,
        const char* reason);

    /**
     * The finish handler of a session, called on the session's thread from inside its state
     * machine. `session` is the address of the session's entry when it started; the entry is
     * erased (destroying the state machine) only when the table still maps `sessionId` to that
     * very entry. The address is compared, never followed: after stop() the entry belongs to the
     * map that stop() took. No other session can hold the same address meanwhile: an entry is
     * freed only together with its own state machine, after which that machine calls nothing.
     */
    void connectSessionFinished(
        const QByteArray& sessionId,
        const ConnectSessionContext* session,
        api::NatTraversalResultCode result);

    /** The record of a reported session has its outcome: answers and ends the session. */
    void resultWritten(
        const QByteArray& sessionId,
        api::ConnectionResultRequest request,
        stats::SaveOutcome outcome);
    /** The session tables of one shard. */
    struct alignas(64) SessionShard
    {
        mutable KwMutex mutex; //< guards the tables below
        ConnectSessionMap activeSessions; //< by connect session id
        /** By connect session id; hashed: it holds up to the memory size, and is never walked in order. */
        std::unordered_map<QByteArray, ReportedSession, SessionIdHash> reportedSessions;
        /** Written sessions in the order they were written, with the time each is forgotten. */
        std::deque<std::pair<std::chrono::steady_clock::time_point, QByteArray>> reportedOrder;
    };

    SessionShard& shardOf(const QByteArray& sessionId);

    /**
     * Enters a new session (not started) for `server` into the shard, its place within the caps
     * already taken. Call with the shard locked and the session id absent from it.
     */
    ConnectSessionMap::iterator addSession(
        SessionShard& shard,
        const QByteArray& sessionId,
        const MediaserverData& server,
        const ListeningPeerData& serverData,
        UDPHolePunchingConnectionInitiationFsm::RemoteSender remoteSender);

    /** A running session whose request went to `fromInstance`, or null. Call with the shard locked. */
    ConnectSessionContext* remoteSession(
        SessionShard& shard, const QString& fromInstance, const QByteArray& sessionId);

    /** The slot of m_finishedSessions for a session that ended. Call with the shard's mutex locked. */
    static std::size_t finishedSessionSlot(
        const SessionShard& shard, const QByteArray& sessionId, api::NatTraversalResultCode result);
    /**
     * Takes a place for a new session to `server` within both caps; the reason phrase of the cap
     * that refuses it otherwise. Call with the session's shard locked.
     */
    const char* reserveSession(const MediaserverData& server);
    /** Gives back what reserveSession() took, for a session that ends. */
    void releaseSession(const MediaserverData& server);

    /** The client's connect completion, noting the answer it gets in the session's context. */
    static std::function<void(api::ResultCode, api::ConnectResponse)> notingAnswer(
        const ConnectSessionContext& session,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    /**
     * Answers a copy of a connect whose client has its answer with that same answer, sent as
     * `encoded` (encoded from the answer and kept in it first when null) under the copy's
     * transaction id. Call with no mutex held.
     */
    static void answerCopy(
        const ConnectionPtr& connection,
        ClientAnswer& answer,
        std::shared_ptr<const vela::stun::EncodedMessage> encoded,
        const vela::stun::Header& requestHeader,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    /** The info line of a session that ended. */
    void logSessionEnd(
        const QByteArray& sessionId,
        const stats::ConnectSession& record,
        bool resultReported,
        api::NatTraversalResultCode result,
        int clientAnswer);

    /**
     * Forgets the shard's written sessions past their time, and its oldest while the shards
     * together remember more than the size. Call with the shard's mutex locked.
     */
    void forgetOldReportedSessions(SessionShard& shard, std::chrono::steady_clock::time_point now);

    /** With the cloud: whether the ack authenticates as the server of the session. */
    api::ResultCode authenticateConnectionAck(
        const ConnectionPtr& connection,
        vela::stun::Message& requestMessage,
        MediaserverData* outServer);

    const conf::Settings& m_settings; //< handed to every state machine; outlives the processor
    ListeningPeerPool* m_listeningPeerPool; //< where targets are looked up; not owned
    stats::AbstractCollector* m_statisticsCollector; //< takes a record per connection result; not owned
    std::array<SessionShard, kSessionShardCount> m_shards;
    /** Sessions in the shards' tables, and places taken for sessions about to enter them. */
    std::atomic<std::size_t> m_activeSessionCount{0};
    /** Written sessions remembered by all shards together (their reportedOrder entries). */
    std::atomic<std::size_t> m_rememberedSessionCount{0};
    /** Running sessions by target server, for the per-server cap; one shard of them. */
    struct alignas(64) ServerCountShard
    {
        mutable KwMutex mutex; //< guards sessionsPerServer; taken after a session shard's
        std::map<MediaserverData, std::size_t> sessionsPerServer; //< no zeros
    };
    /** Shards of the per-server counts; a power of two. */
    static constexpr std::size_t kServerCountShardCount = 16;
    ServerCountShard& countShardOf(const MediaserverData& server);
    std::array<ServerCountShard, kServerCountShardCount> m_serverCounts;
    /** Records handed to the collector whose outcome has not come back; waited for on destruction. */
    vela::utils::Counter m_recordsBeingWritten;

    /** A result whose record the writer has finished, on its way to its client's thread. */
    struct WrittenResult
    {
        QByteArray sessionId;
        api::ConnectionResultRequest request;
        stats::SaveOutcome outcome = stats::SaveOutcome::stored;
        vela::utils::Counter::ScopedIncrement writing; //< of m_recordsBeingWritten
    };
    /**
     * The written results of one I/O thread: the writer appends and, when the list was empty,
     * queues one drain to the thread, which takes the whole list. A batch of rows costs each
     * thread one hand-over, and the writer only appends.
     */
    struct WrittenResults
    {
        KwMutex mutex; //< guards the two below; taken alone
        std::vector<WrittenResult> results;
        bool drainQueued = false;
    };
    /** Hands `result` over to `thread` (any thread; the writer's). */
    void handOverWrittenResult(vela::network::aio::AbstractAioThread* thread, WrittenResult result);
    /** Runs on the results' thread: resultWritten() for each. */
    void drainWrittenResults(WrittenResults* box);
    KwMutex m_writtenResultsMutex; //< guards m_writtenResults (the map, not the lists); taken alone
    std::unordered_map<vela::network::aio::AbstractAioThread*, std::unique_ptr<WrittenResults>> m_writtenResults;
    std::atomic<std::uint64_t> m_refusedPerServer{0}; //< see connectsRefusedPerServer()
    std::atomic<std::uint64_t> m_refusedInTotal{0}; //< see connectsRefusedInTotal()
    vela::utils::metrics::CounterArray<kSessionResultSlots> m_finishedSessions; //< see finishedSessionCount()
    std::atomic<std::uint64_t> m_refusedWhileDraining{0}; //< see connectsRefusedWhileDraining()
    std::atomic<bool> m_draining{false}; //< set by startDraining()
    std::atomic<bool> m_stopped{false}; //< set by stop(): no session starts afterwards
    AbstractSessionForwarding* m_forwarding = nullptr; //< set by setForwarding(); not owned
    std::atomic<std::uint64_t> m_forwardedSessions{0}; //< see forwardedSessionCount()
    /** Cluster look-ups whose answer has not come; waited for on destruction. */
    vela::utils::Counter m_lookUpsInFlight;
    mutable KwMutex m_waitMutex; //< guards m_waitInterrupted; taken last
    bool m_waitInterrupted = false; //< set by interruptWaiting()
    vela::utils::KwWaitCondition m_sessionsChanged; //< signalled when the last session ends or a wait is interrupted
};

/** "from %1(%2) to %3, session id %4": client id, its source address, target, session id. */
QString logRequest(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const api::ConnectRequest& request);

} // namespace vela::hpm
