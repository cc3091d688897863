#pragma once

#include <mutex>

namespace vela::hpm {

class Controller;
class HolePunchingProcessor;
class StunServer;
namespace conf { class Settings; }
namespace http { class Server; }

/**
 * The graceful part of a stop asked for by SIGTERM or SIGINT, run on the main thread before the
 * usual stop:
 *
 * 1. the STUN TCP and HTTP listeners close: no new connection is accepted (connections already
 *    open, and UDP, go on being served);
 * 2. connect requests that would start a new session get otherLogicError "Mediator is shutting
 *    down"; running sessions go on: their servers' acks, their clients' results and retransmitted
 *    connects are handled as before, and each result is stored;
 * 3. it waits until no session runs, at most general/drainTimeout, and logs how it ended.
 *
 * The sessions still running after the time-out are stopped by the usual stop, which also waits
 * for every statistics record handed over. interrupt() (from pleaseStop(), any thread) ends the
 * wait at once.
 */
class ShutdownDrain
{
public:
    ShutdownDrain() = default;
    ShutdownDrain(const ShutdownDrain&) = delete;
    ShutdownDrain& operator=(const ShutdownDrain&) = delete;

    /** Runs the steps above. `alreadyInterrupted`: skip the wait (a stop was asked for meanwhile). */
    void run(
        const conf::Settings& settings,
        StunServer* stunServer,
        http::Server* httpServer,
        Controller* controller,
        bool alreadyInterrupted);

    /** Ends a wait of run(), now or when it starts. Any thread. */
    void interrupt();

private:
    /** Guards the two members below. */
    std::mutex m_mutex;
    /** The processor whose sessions run() waits for; null outside the wait. Not owned. */
    HolePunchingProcessor* m_waitingOn = nullptr;
    /** interrupt() has been called. */
    bool m_interrupted = false;
};

} // namespace vela::hpm
