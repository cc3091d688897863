/*
 * Closes the way in for new connections and sessions, then blocks the calling thread until the
 * processor has no session left, the deadline passes or interrupt() is called. The wait itself
 * happens inside the processor; m_waitingOn is the link through which another thread reaches it,
 * and m_interrupted keeps an interrupt that came before that link existed.
 */
#include "shutdown_drain.h"

#include <chrono>

#include "platform/utils/log/log.h"
#include "platform/utils/service_manager_notify.h"
#include "src/http/http_server.h"
#include "src/mediation/hole_punching_processor.h"
#include "src/process/controller.h"
#include "src/process/settings.h"
#include "src/process/stun_server.h"

namespace vela::hpm {

void ShutdownDrain::run(
    const conf::Settings& settings,
    StunServer* stunServer,
    http::Server* httpServer,
    Controller* controller,
    bool alreadyInterrupted)
{
    const auto timeout = settings.general().drainTimeout;
    // Fixed before the listeners close, so closing them uses up drain time: with 30000 ms and 2000
    // ms spent there, 28000 ms remain for the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    stunServer->stopAcceptingNewConnections();
    httpServer->stopAcceptingNewConnections();
    HolePunchingProcessor& processor = controller->holePunchingProcessor();
    processor.startDraining();

    VELA_ALWAYS(this, "Draining: new connections are not accepted and new connect sessions are refused; "
        "waiting for %1 running connect session(s), at most %2 ms (general/drainTimeout)",
        (qulonglong) processor.activeSessionCount(), (qint64) timeout.count());
    utils::service_manager::notifyStatus(
        QStringLiteral("Draining: waiting for %1 running connect session(s), at most %2 ms")
            .arg(processor.activeSessionCount()).arg(timeout.count()));

    {
        // Setting the pointer and testing the flag under one lock leaves no gap: an earlier
        // interrupt() is seen in the flag, a later one finds the pointer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waitingOn = &processor;
        if (m_interrupted || alreadyInterrupted)
            processor.interruptWaiting();
    }
    const bool drained = processor.waitUntilNoSessions(deadline);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waitingOn = nullptr;
    }

    if (drained)
    {
        VELA_ALWAYS(this, "Drained: no connect session is running");
        utils::service_manager::notifyStatus(QStringLiteral("Drained: no connect session is running"));
    }
    else
    {
        VELA_WARNING(this, "Drain has ended with %1 connect session(s) still running; they are stopped "
            "without a result", (qulonglong) processor.activeSessionCount());
        utils::service_manager::notifyStatus(
            QStringLiteral("Drain has ended with %1 connect session(s) still running")
                .arg(processor.activeSessionCount()));
    }
}

void ShutdownDrain::interrupt()
{
    // The lock is held across interruptWaiting(), so run() cannot clear the pointer and return in
    // the middle of that call.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    if (m_waitingOn)
        m_waitingOn->interruptWaiting();
}

} // namespace vela::hpm
