#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/http/async_http_client.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/utils/mutex.h"
#include "src/cloud/request_processor.h"
#include "src/process/settings.h"

namespace vela::hpm {

/** The limits of MediaserverEndpointTesterBase. */
struct EndpointCheckLimits
{
    /** Pings whose endpoints may all wait at once, by default. */
    static constexpr std::size_t kWaitingPings = 1024;

    /** Endpoints one ping may list (stun/maxEndpointsPerPing). */
    std::size_t maxEndpointsPerPing = conf::Stun::kDefaultMaxEndpointsPerPing;
    /** Checks running at once (http/maxConcurrentEndpointChecks); 0 counts as 1. */
    std::size_t maxConcurrentChecks = conf::Http::kDefaultMaxConcurrentEndpointChecks;
    /** Checks waiting for a slot at most; 0: kWaitingPings × maxEndpointsPerPing. */
    std::size_t maxWaitingChecks = 0;

    static EndpointCheckLimits fromSettings(const conf::Settings& settings);
};

/**
 * The STUN side of the ping request: a server hands over candidate endpoints of its own and is
 * told at which of them it answered. How one endpoint is checked is left to pingServer().
 *
 * Limits: a ping listing more than Limits::maxEndpointsPerPing endpoints is refused (badRequest).
 * At most Limits::maxConcurrentChecks checks run at once (one tester serves the whole process);
 * the others wait in one FIFO, in the order their pings arrived. That queue holds at most the
 * endpoints of the pings in flight, so at most pings × maxEndpointsPerPing entries, and never more
 * than Limits::maxWaitingChecks: a ping that does not fit is refused at once (otherLogicError).
 * Waiting checks of a requester whose connection has closed are dropped unrun.
 */
class MediaserverEndpointTesterBase: protected RequestProcessor
{
public:
    using Limits = EndpointCheckLimits;

    /** Registers the ping processor (method 0x50) with `dispatcher`. */
    MediaserverEndpointTesterBase(
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher,
        Limits limits = Limits(),
        ReplayMemoryLimits replayLimits = ReplayMemoryLimits());
    virtual ~MediaserverEndpointTesterBase() override;

    void ping(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        vela::stun::Message message);

    /** Checks one endpoint; calls `onPinged` exactly once with the endpoint and whether it answered. */
    virtual void pingServer(
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        std::function<void(SocketAddress, bool)> onPinged) = 0;

    /** The limits in force (maxWaitingChecks resolved). */
    const Limits& limits() const { return m_limits; }

    // Counters, safe from any thread.
    /** Pings refused by their authentication, by reason. */
    using RequestProcessor::refusedRequestCount;
    /** Pings refused because they listed more than maxEndpointsPerPing endpoints. */
    std::uint64_t pingsRefusedForTooManyEndpoints() const { return m_pingsRefusedForTooManyEndpoints; }
    /** Pings refused because their checks would not fit in the waiting queue. */
    std::uint64_t pingsRefusedForFullQueue() const { return m_pingsRefusedForFullQueue; }
    /** Checks that had to wait for a slot (since start). */
    std::uint64_t checksDelayed() const { return m_checksDelayed; }
    /** Waiting checks dropped because their requester had gone (since start). */
    std::uint64_t checksDropped() const { return m_checksDropped; }
    /** Checks running now. */
    std::size_t runningChecks() const { return m_runningChecks; }
    /** Checks waiting for a slot now. */
    std::size_t waitingChecks() const { return m_waitingCount; }

protected:
    /**
     * No waiting check starts after this; a subclass calls it first in its destructor, before it
     * stops the checks it runs.
     */
    void stopStartingChecks();

private:
    /** Shared state of one ping request, held by each of its endpoint checks. */
    struct PingCollector
    {
        KwMutex mutex; //< guards the members below
        std::size_t remaining = 0; //< checks not completed yet
        std::vector<SocketAddress> answeredEndpoints; //< in completion order
        std::weak_ptr<vela::stun::AbstractServerConnection> connection; //< carried the request, not owned
        /**
         * Over UDP the request's connection object is held here until the answer: nothing else
         * holds it (UDP has no connection to lose), and without it the answer would be dropped.
         */
        std::shared_ptr<vela::stun::AbstractServerConnection> udpConnection;
    };

    /** A check that has not started. */
    struct PendingCheck
    {
        SocketAddress endpoint;
        QByteArray expectedId;
        std::shared_ptr<PingCollector> collector;
        /** Records the check's outcome in the collector (answers the ping after the last one). */
        std::function<void(SocketAddress, bool)> report;
    };

    /** Starts `check` through pingServer(); its slot is already counted in m_runningChecks. */
    void runCheck(PendingCheck check);
    /** A running check completed: its slot goes to the first waiting check, or is freed. */
    void onCheckDone();

    void sendPingResponse(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const MediaserverData& requester,
        const vela::stun::Header& requestHeader,
        const std::vector<SocketAddress>& answeredEndpoints);

    const Limits m_limits;

    KwMutex m_checksMutex; //< guards m_waitingChecks and m_stopped
    std::deque<PendingCheck> m_waitingChecks; //< FIFO, at most m_limits.maxWaitingChecks
    bool m_stopped = false; //< set by stopStartingChecks()

    std::atomic<std::size_t> m_runningChecks{0}; //< changed under m_checksMutex
    std::atomic<std::size_t> m_waitingCount{0}; //< m_waitingChecks.size(), readable without the lock
    std::atomic<std::uint64_t> m_pingsRefusedForTooManyEndpoints{0};
    std::atomic<std::uint64_t> m_pingsRefusedForFullQueue{0};
    std::atomic<std::uint64_t> m_checksDelayed{0};
    std::atomic<std::uint64_t> m_checksDropped{0};
};

/**
 * Checks an endpoint with "GET http://host:port/api/ping" and the server id in the reply: 10 s to
 * connect, 30 s for the response (the HTTP client's defaults), a reply body of at most
 * kMaxPingReplySize bytes.
 */
class MediaserverEndpointTester: public MediaserverEndpointTesterBase
{
public:
    /** A ping reply is a small JSON object; a bigger body fails the check. */
    static constexpr std::uint64_t kMaxPingReplySize = 64 * 1024;

    MediaserverEndpointTester(
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher,
        Limits limits = Limits(),
        ReplayMemoryLimits replayLimits = ReplayMemoryLimits());
    /** Stops every request in flight; their pings are never answered. */
    virtual ~MediaserverEndpointTester() override;

    virtual void pingServer(
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        std::function<void(SocketAddress, bool)> onPinged) override;

private:
    void onHttpDone(
        vela_http::AsyncHttpClientPtr client,
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        const std::function<void(SocketAddress, bool)>& onPinged);

    KwMutex m_mutex; //< guards m_httpClients and m_stopped
    std::set<vela_http::AsyncHttpClientPtr> m_httpClients; //< pings in flight; owned until their completion has run
    bool m_stopped = false; //< the destructor has begun: no request starts any more
};

} // namespace vela::hpm
