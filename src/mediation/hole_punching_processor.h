#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/utils/counter.h"
#include "platform/utils/metrics/metrics.h"
#include "platform/utils/mutex.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/mediaserver_data.h"
#include "src/cloud/request_processor.h"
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
 * Draining (startDraining(), at a SIGTERM): connect requests that would start a new session are
 * answered at once with otherLogicError "Mediator is shutting down"; running sessions, their
 * acks, results and retransmitted connects go on as before until they end.
 *
 * Lock order: the pool's lock, then m_mutex; never the reverse.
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
     * Stops every session, each on its own I/O thread, and returns when all have stopped; their
     * finish handlers are not called. Call from outside the I/O threads.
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
    /** One running session: its state machine and the server it targets. */
    struct ConnectSessionContext
    {
        /** The state machine; owned. */
        std::unique_ptr<UDPHolePunchingConnectionInitiationFsm> fsm;
        /** Identity of the target server, which alone may acknowledge the session. */
        MediaserverData server;
        /** The last answer given to the client's connect (a ResultCode), -1 before any. */
        std::shared_ptr<std::atomic<int>> clientAnswer = std::make_shared<std::atomic<int>>(-1);
    };

    // Node-based: a session's finish handler holds the address of its own entry, which stays put
    // while other entries come and go (and goes with the map that stop() takes).
    using ConnectSessionMap = std::map<QByteArray, ConnectSessionContext>;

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

    std::pair<api::ResultCode, boost::optional<ListeningPeerPool::ConstDataLocker>>
        validateConnectRequest(const ConnectionPtr& connection, const api::ConnectRequest& request);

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
    /** The slot of m_finishedSessions for a session that ended. Call with m_mutex locked. */
    std::size_t finishedSessionSlot(const QByteArray& sessionId, api::NatTraversalResultCode result) const;
    /** Ends the session's entry and its count. Call with m_mutex locked. */
    void eraseSession(ConnectSessionMap::iterator sessionIter);

    /** The client's connect completion, noting the answer it gets in the session's context. */
    static std::function<void(api::ResultCode, api::ConnectResponse)> notingAnswer(
        const ConnectSessionContext& session,
        std::function<void(api::ResultCode, api::ConnectResponse)> completionHandler);

    /** The info line of a session that ended. */
    void logSessionEnd(
        const QByteArray& sessionId,
        const stats::ConnectSession& record,
        bool resultReported,
        api::NatTraversalResultCode result,
        int clientAnswer);

    /** Forgets written sessions past their time or beyond the size. Call with m_mutex locked. */
    void forgetOldReportedSessions(std::chrono::steady_clock::time_point now);

    /** With the cloud: whether the ack authenticates as the server of the session. */
    api::ResultCode authenticateConnectionAck(
        const ConnectionPtr& connection,
        vela::stun::Message& requestMessage,
        MediaserverData* outServer);

    const conf::Settings& m_settings; //< handed to every state machine; outlives the processor
    ListeningPeerPool* m_listeningPeerPool; //< where targets are looked up; not owned
    stats::AbstractCollector* m_statisticsCollector; //< takes a record per connection result; not owned
    mutable KwMutex m_mutex; //< guards the four tables below
    ConnectSessionMap m_activeConnectSessions; //< by connect session id
    std::map<MediaserverData, std::size_t> m_sessionsPerServer; //< running sessions by target; no zeros
    std::map<QByteArray, ReportedSession> m_reportedSessions; //< by connect session id
    /** Written sessions in the order they were written, with the time each is forgotten. */
    std::deque<std::pair<std::chrono::steady_clock::time_point, QByteArray>> m_reportedOrder;
    /** Records handed to the collector whose outcome has not come back; waited for on destruction. */
    vela::utils::Counter m_recordsBeingWritten;
    std::atomic<std::uint64_t> m_refusedPerServer{0}; //< see connectsRefusedPerServer()
    std::atomic<std::uint64_t> m_refusedInTotal{0}; //< see connectsRefusedInTotal()
    vela::utils::metrics::CounterArray<kSessionResultSlots> m_finishedSessions; //< see finishedSessionCount()
    std::atomic<std::uint64_t> m_refusedWhileDraining{0}; //< see connectsRefusedWhileDraining()
    std::atomic<bool> m_draining{false}; //< set by startDraining()
    bool m_waitInterrupted = false; //< set by interruptWaiting(); under m_mutex
    vela::utils::KwWaitCondition m_sessionsChanged; //< signalled when a session ends or a wait is interrupted
};

/** "from %1(%2) to %3, session id %4": client id, its source address, target, session id. */
QString logRequest(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const api::ConnectRequest& request);

} // namespace vela::hpm
