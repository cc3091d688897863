#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/utils/abstract_timer_manager.h"
#include "platform/utils/timer_guard.h"

namespace vela::utils {

/**
 * A timer manager with a thread of its own, started by the constructor. Timers are run in the
 * order of their due times (steady clock); functions due at the same time run in the order they
 * were added. Destruction (or stop()) ends the thread after the function running at that moment;
 * timers still pending are dropped without running. Thread-safe.
 */
class StandaloneTimerManager: public AbstractTimerManager
{
public:
    StandaloneTimerManager();
    ~StandaloneTimerManager() override;

    StandaloneTimerManager(const StandaloneTimerManager&) = delete;
    StandaloneTimerManager& operator=(const StandaloneTimerManager&) = delete;

    TimerId scheduleTimer(std::chrono::milliseconds delay, MoveOnlyFunc<void()> func) override;
    TimerId schedulePeriodicTimer(std::chrono::milliseconds period, MoveOnlyFunc<void()> func) override;
    void cancelTimerSync(TimerId id) override;

    /** Stops the thread and drops pending timers. Must not be called from a timer function. */
    void stop();

    /** Number of timers waiting to run. */
    std::size_t pendingTimerCount() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Timer
    {
        MoveOnlyFunc<void()> func; //< what runs
        Clock::time_point due; //< when it runs next
        std::chrono::milliseconds period{0}; //< 0 for a one-shot timer
    };

    TimerId addTimerInternal(std::chrono::milliseconds delay, std::chrono::milliseconds period,
        MoveOnlyFunc<void()> func);
    void threadMain();

    /** Guards every member below. */
    mutable std::mutex m_mutex;
    /** Woken on a new earliest timer, on stop, and when a running function returns. */
    std::condition_variable m_condition;
    /** Pending timers by id. */
    std::map<TimerId, Timer> m_timers;
    /** Pending timers by due time; the value is the id. */
    std::multimap<Clock::time_point, TimerId> m_queue;
    /** Id of the timer whose function runs right now, or kNoTimer. */
    TimerId m_runningTimerId = kNoTimer;
    /** Set when the running timer has been cancelled from its own thread: no rescheduling. */
    bool m_runningTimerCancelled = false;
    /** Last id handed out. */
    TimerId m_lastId = kNoTimer;
    /** Set by stop(). */
    bool m_terminated = false;
    /** Id of m_thread, compared in cancelTimerSync(). */
    std::thread::id m_threadId;
    /** The timer thread. */
    std::thread m_thread;
};

} // namespace vela::utils
