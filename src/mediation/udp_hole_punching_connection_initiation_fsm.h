#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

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
 * The object lives on the I/O thread of the server's STUN connection. The three entry points may
 * be called from any thread: each moves its work to that thread (inline when already there). The
 * finish handler is never called from inside an entry point; it is posted or run from the timer,
 * and it normally destroys the object. It is called at most once, and never after pleaseStop().
 *
 * The answer given to the client is remembered: every later connect request of the session gets
 * the same result code and response.
 *
 * Two rare orders of events find no connect request to answer: the session ends (server
 * connection gone at construction, an endpoint-less ack, an early result) before the first connect
 * request has reached the object, or the server's ack arrives before it. In both the answer is
 * kept and given to the first connect request that arrives; a session that ended that way waits
 * for that request (at most connectionAckAwaitTimeout) before its finish handler runs, so the
 * client is never left without an answer.
 */
class UDPHolePunchingConnectionInitiationFsm: public vela::network::aio::BasicPollable
{
public:
    enum class State: std::int32_t
    {
        init = 0,
        waitingServerPeerUDPAddress = 1,
        waitingConnectionResult = 2,
        fini = 3,
    };

    using ConnectionPtr = std::shared_ptr<vela::stun::AbstractServerConnection>;
    using ConnectResponseSender = std::function<void(api::ResultCode, api::ConnectResponse)>;

    /** The text of a state; "unknown" for any other value. */
    static QString toString(State state);

    UDPHolePunchingConnectionInitiationFsm(
        QByteArray connectionId,
        const ListeningPeerData& serverPeerData,
        std::function<void(api::NatTraversalResultCode)> onFsmFinishedEventHandler,
        const conf::Settings& settings);
    ~UDPHolePunchingConnectionInitiationFsm() override;

    void bindToAioThread(vela::network::aio::AbstractAioThread* aioThread) override;

    void onConnectRequest(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        ConnectResponseSender connectResponseSender);

    void onConnectionAckRequest(
        const ConnectionPtr& connection,
        api::ConnectionAckRequest request,
        std::function<void(api::ResultCode)> completionHandler);

    void onConnectionResultRequest(
        api::ConnectionResultRequest request,
        std::function<void(api::ResultCode)> completionHandler);

    /** A copy of the session's statistics record; callable from any thread. */
    stats::ConnectSession statisticsInfo() const;

protected:
    void stopWhileInAioThread() override;

private:
    void processConnectRequest(
        const ConnectionPtr& connection,
        api::ConnectRequest request,
        ConnectResponseSender connectResponseSender);
    void processConnectionAckRequest(
        const ConnectionPtr& connection,
        api::ConnectionAckRequest request,
        std::function<void(api::ResultCode)> completionHandler);
    void processConnectionResultRequest(
        api::ConnectionResultRequest request,
        std::function<void(api::ResultCode)> completionHandler);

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
    bool connectResponseHasAlreadyBeenSent() const;
    void updateSessionStatistics(const ConnectionPtr& connection, const api::ConnectRequest& request);
    void postDone(api::ResultCode resultCode);
    void done(api::ResultCode resultCode);
    void finish();

    State m_state = State::init; //< where the session is
    const QByteArray m_connectionId; //< the connect session id
    std::function<void(api::NatTraversalResultCode)> m_onFsmFinished; //< the owner's finish handler; emptied when called
    const conf::Settings& m_settings; //< parameters, time-outs, relay URL; outlives the object
    vela::network::aio::Timer m_timer; //< the one time-out of the current state
    std::weak_ptr<vela::stun::AbstractServerConnection> m_serverConnection; //< the server's STUN connection, not owned
    ConnectResponseSender m_connectResponseSender; //< completion of the latest unanswered connect request
    const ListeningPeerData m_serverPeerData; //< the server's pool entry at session start
    /** Guards m_sessionStatisticsInfo: the owner copies it from the client's thread. */
    mutable vela::utils::KwMutex m_statisticsMutex;
    stats::ConnectSession m_sessionStatisticsInfo; //< the session's statistics record
    /** The answer given to the client (or kept for its first request), once there is one. */
    boost::optional<std::pair<api::ResultCode, api::ConnectResponse>> m_connectResponse;
    bool m_connectRequestReceived = false; //< a connect request has reached processConnectRequest
    bool m_finishPending = false; //< ended before any connect request: finish once one has been answered
};

} // namespace vela::hpm
