#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "src/metrics/readiness.h"

namespace vela::hpm {

class Controller;
class StunServer;
namespace http { class Server; }

/**
 * The running service as /health, /ready and /metrics show it: whether the main loop runs, the
 * readiness conditions, and the components whose counters make the metrics page.
 *
 * serviceMain() sets each component while it lives and takes it back (null) before destroying it;
 * the page is written under the same lock, so no component goes while it is read. A component
 * that is not set shows as zeros. Rendering reads relaxed atomics and takes the registries' locks
 * only to count their entries.
 *
 * Readiness conditions from the start: "listening" (every STUN and HTTP listener listens) and
 * "systemListLoaded" (with the cloud, a first system list has been loaded) and "clusterStore" (in a
 * cluster: "degraded: cluster store unreachable" while Redis cannot be used).
 */
class ServiceStatus
{
public:
    ServiceStatus();

    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    void setStunServer(const StunServer* stunServer);
    void setController(const Controller* controller);
    void setHttpServer(const http::Server* httpServer);

    /** The main loop runs (health); any thread. */
    void setMainLoopRunning(bool running) { m_mainLoopRunning = running; }
    bool isMainLoopRunning() const { return m_mainLoopRunning; }

    /** Every listener listens (a readiness condition). */
    void setListening(bool listening) { m_listening = listening; }

    /** More conditions may be added before the service listens. */
    Readiness& readiness() { return m_readiness; }
    const Readiness& readiness() const { return m_readiness; }

    /** The metrics page in the Prometheus text format 0.0.4; any thread. */
    std::string renderMetrics() const;

private:
    /** The "systemListLoaded" check: empty when met. */
    QString systemListCheck() const;
    /** The "clusterStore" check: empty when met or when the instance runs alone. */
    QString clusterCheck() const;

    mutable std::mutex m_mutex; //< guards the three components while they are read or set
    const StunServer* m_stunServer = nullptr; //< not owned; null when not running
    const Controller* m_controller = nullptr; //< not owned; null when not running
    const http::Server* m_httpServer = nullptr; //< not owned; null when not running
    std::atomic<bool> m_mainLoopRunning{false};
    std::atomic<bool> m_listening{false};
    Readiness m_readiness; //< the conditions of /ready
};

} // namespace vela::hpm
