#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/message.h"
#include "platform/utils/mutex.h"
#include "src/registry/listening_peer_data.h"
#include "src/process/settings.h"
#include "src/statistics/connection_statistics_info.h"

namespace vela::hpm {

/**
 * One connect session between a connecting client and a listening server:
 *
 *   connect ──> connectionRequested to the server ──> connectionAck ──> answer to the client
 *           ──> connectionResult (or its time-out) ──> finish handler
 *
 * Everything the session knows about where it is lives in m_state; each state has at most one
 * deadline, armed by enter() (see State). The events are the connect request, the server's ack,
 * the client's result, the deadline, the end of the session (done(): the server's connection
 * gone, an ack without endpoints, the client's result) and the owner's stop; each is one switch
 * over the state.
 *
 *   init                          connect -> waitingServerPeerUDPAddress, or serverConnectionLost
 *                                 when the server's connection is gone;
 *                                 ack -> answeredBeforeConnectRequest; done -> finishPending
 *   waitingServerPeerUDPAddress   connect (a copy) -> itself, the indication sent again (or
 *                                 serverConnectionLost);
 *                                 ack -> waitingConnectionResult;
 *                                 deadline -> waitingConnectionResult (noReplyFromServer);
 *                                 done -> fini
 *   serverConnectionLost          ack -> waitingConnectionResult; done -> fini
 *   answeredBeforeConnectRequest  connect -> waitingConnectionResult; deadline, done -> fini
 *   waitingConnectionResult       deadline, done -> fini
 *   finishPending                 connect, deadline, done -> fini
 *   any                           result -> done(ok) queued; stop -> stopped
 *   before the client's answer    ack without any endpoint -> done(noEndpoints) queued
 *
 * Threads: the object lives on one I/O thread: the server's STUN connection's from construction,
 * or the one its owner binds it to before start() (the mediator puts every session on its
 * client's connection's thread). start() and the three entry points may be called from any thread: each moves its
 * work to that thread (inline when already there); everything else runs only there. The finish
 * handler is never called from inside start() or an entry point: it runs from a queued call or
 * from the deadline, so that the owner may hold its own lock while calling in and take that lock
 * in the finish handler. It normally destroys the object, is called at most once, and never after
 * pleaseStop().
 *
 * A session may target a server that another instance of the cluster holds: then it is given a
 * RemoteSender instead of a live server connection, sends connectionRequested through it, gets
 * the server's ack relayed (with the ack's source, AckSource) and learns of a server that could
 * not be told through onServerUnreachable(); every state and deadline stays as above.
 *
 * Locks: the object takes none but m_statisticsMutex, a leaf lock of its own that guards the
 * statistics record for statisticsInfo(). How the owner keeps its sessions is no concern of it.
 *
 * The answer given to the client is remembered: every later connect request of the session gets
 * the same result code and response.
 *
 * Two rare orders of events find no connect request to answer: the session ends (server
 * connection gone at start, an endpoint-less ack, an early result) before the first connect
 * request has reached the object (finishPending), or the server's ack arrives before it
 * (answeredBeforeConnectRequest). In both the answer is kept and given to the first connect
 * request that arrives, which also records the client in the statistics; a session that ended
 * that way waits for that request (at most connectionAckAwaitTimeout) before its finish handler
 * runs, so the client is never left without an answer.
 */
class UDPHolePunchingConnectionInitiationFsm: public vela::network::aio::BasicPollable
{
public:
    enum class State: std::int32_t
    {
        /** No connect request has reached the session. No deadline. */
        init = 0,
        /**
         * The server has been sent connectionRequested; the latest connect request waits for its
         * answer (m_connectResponseSender). Deadline: connectionAckAwaitTimeout, at which the
         * client is answered noReplyFromServer.
         */
        waitingServerPeerUDPAddress = 1,
        /**
         * The client has been answered (m_connectResponse). Deadline:
         * connectionResultWaitTimeout, at which the session ends without a result.
         */
        waitingConnectionResult = 2,
        /**
         * Over: the finish handler has been called, or a call of it is queued. The answer is
         * remembered. No deadline.
         */
        fini = 3,
        /**
         * A connect request waits for its answer (m_connectResponseSender), but the server's
         * connection is gone: the end of the session with serverConnectionClosed is queued.
         * No deadline.
         */
        serverConnectionLost = 4,
        /**
         * The server acked before the first connect request reached the session: the answer is
         * ready (m_connectResponse) and goes to that request. Deadline:
         * connectionResultWaitTimeout, as in waitingConnectionResult.
         */
        answeredBeforeConnectRequest = 5,
        /**
         * The session ended before its first connect request reached it: the answer is ready
         * (m_connectResponse); the session finishes once that request has had it. Deadline:
         * connectionAckAwaitTimeout, at which it finishes all the same.
         */
        finishPending = 6,
        /** Stopped by the owner: nothing runs any more; the finish handler is never called. */
        stopped = 7,
    };

    using ConnectionPtr = std::shared_ptr<vela::stun::AbstractServerConnection>;
    using ConnectResponseSender = std::function<void(api::ResultCode, api::ConnectResponse)>;
    /** Hands the connectionRequested indication to the instance that holds the server. */
    using RemoteSender = std::function<void(vela::stun::Message)>;

    /** Where a server's connectionAck came from. */
    struct AckSource
    {
        SocketAddress address; //< the source address of the ack
        bool overUdp = false; //< it came over UDP: its source is one of the server's UDP endpoints
    };

    /** The text of a state; "unknown" for any other value. */
    static QString toString(State state);

    /**
     * Binds the object to the I/O thread of the server's connection (or, when that connection is
     * gone already or the server is another instance's, leaves it on the thread it got) and
     * fills the start of the statistics record. Does nothing else: the session begins with
     * start(). With `remoteSender` the server is held by another instance and reached through it.
     */
    UDPHolePunchingConnectionInitiationFsm(
        QByteArray sessionId,
        const ListeningPeerData& serverPeerData,
        std::function<void(api::NatTraversalResultCode)> onFsmFinishedEventHandler,
        const conf::Settings& settings,
        RemoteSender remoteSender = nullptr);
    ~UDPHolePunchingConnectionInitiationFsm() override;

    void bindToAioThread(vela::network::aio::AbstractAioThread* aioThread) override;

    /**
     * Begins the session; call once, from any thread, when the owner is ready for the finish
     * handler. When the server's connection is gone already, the end of the session with
     * serverConnectionClosed is queued; the answer is kept for the first connect request.
     */
    void start();

    void onConnectRequest(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        ConnectResponseSender connectResponseSender);

    void onConnectionAckRequest(
        const ConnectionPtr& connection,
        api::ConnectionAckRequest request,
        std::function<void(api::ResultCode)> completionHandler);

    /** An ack received by this instance or relayed by the server's. */
    void onConnectionAckRequest(
        AckSource source,
        api::ConnectionAckRequest request,
        std::function<void(api::ResultCode)> completionHandler);

    /**
     * The server (another instance's) could not be told of the request: a client still waiting
     * for its answer gets `resultCode`, as when a local server's connection is gone. Later in
     * the session it changes nothing.
     */
    void onServerUnreachable(api::ResultCode resultCode);

    void onConnectionResultRequest(
        api::ConnectionResultRequest request,
        std::function<void(api::ResultCode)> completionHandler);

    /** A copy of the session's statistics record; callable from any thread. */
    stats::ConnectSession statisticsInfo() const;

protected:
    void stopWhileInAioThread() override;

private:
    /** The answer to the client: result code and response. */
    using ConnectAnswer = std::pair<api::ResultCode, api::ConnectResponse>;

    /** Moves to `state` and arms its deadline, replacing any other (or disarms the timer). */
    void enter(State state);

    // The events; each runs on the object's thread.
    void processConnectRequest(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        ConnectResponseSender connectResponseSender);
    void processConnectionAckRequest(
        const AckSource& source,
        api::ConnectionAckRequest request,
        std::function<void(api::ResultCode)> completionHandler);
    void processConnectionResultRequest(
        api::ConnectionResultRequest request,
        std::function<void(api::ResultCode)> completionHandler);
    /** The deadline of the current state has passed. */
    void onDeadline();
    /** The session ends with `resultCode` for a client not answered yet. Queued or from the deadline. */
    void done(api::ResultCode resultCode);

    bool notifyListeningPeerAboutConnectRequest(
        const ConnectionPtr& connection, const api::ConnectRequest& request);
    vela::stun::Message prepareConnectionRequestedIndication(
        const ConnectionPtr& connection, const api::ConnectRequest& request) const;
    api::ConnectResponse prepareConnectResponse(
        const api::ConnectionAckRequest& ackRequest,
        std::vector<SocketAddress> tcpEndpoints) const;
    void noConnectionAckOnTime();
    void sendConnectResponse(api::ResultCode resultCode, const api::ConnectResponse& response);
    void repeatConnectResponse(const ConnectResponseSender& connectResponseSender);
    void updateSessionStatistics(const ConnectionPtr& connection, const api::ConnectRequest& request);
    void postDone(api::ResultCode resultCode);
    /** Calls the finish handler, if it has not been called. The object may be gone afterwards. */
    void finish();

    State m_state = State::init; //< where the session is; see State
    const QByteArray m_sessionId; //< the connect session id
    std::function<void(api::NatTraversalResultCode)> m_onFsmFinished; //< the owner's finish handler; emptied when called
    const conf::Settings& m_settings; //< parameters, time-outs, relay URL; outlives the object
    vela::network::aio::Timer m_timer; //< the deadline of the current state, armed by enter()
    std::weak_ptr<vela::stun::AbstractServerConnection> m_serverConnection; //< the server's STUN connection, not owned
    const RemoteSender m_remoteSender; //< set when the server is another instance's
    /** The completion of the latest connect request; held in waitingServerPeerUDPAddress and serverConnectionLost. */
    ConnectResponseSender m_connectResponseSender;
    const ListeningPeerData m_serverPeerData; //< the server's pool entry at session start
    /** Guards m_sessionStatisticsInfo: the owner copies it from the client's thread. */
    mutable vela::utils::KwMutex m_statisticsMutex;
    stats::ConnectSession m_sessionStatisticsInfo; //< the session's statistics record
    /** The answer given to the client (or kept for its first request); valid once the client has been answered or the answer is kept for it. */
    ConnectAnswer m_connectResponse{api::ResultCode::ok, api::ConnectResponse()};
};

} // namespace vela::hpm
