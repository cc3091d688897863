#pragma once

#include <chrono>
#include <cstdint>

#include "platform/utils/move_only_func.h"

namespace vela::utils {

class TimerGuard;

using TimerId = std::uint64_t;

/**
 * Runs functions after a delay on a thread of its own. The functions are best kept short: they all
 * run one after the other on that one thread.
 */
class AbstractTimerManager
{
public:
    static constexpr TimerId kNoTimer = 0;

    virtual ~AbstractTimerManager() = default;

    /**
     * Schedules `func` to run once after `delay` (a negative delay counts as zero). Returns the id
     * that cancelTimerSync() takes; never kNoTimer.
     */
    virtual TimerId scheduleTimer(std::chrono::milliseconds delay, MoveOnlyFunc<void()> func) = 0;

    /** Schedules `func` to run every `period` (at least 1 ms) until it is cancelled. */
    virtual TimerId schedulePeriodicTimer(std::chrono::milliseconds period, MoveOnlyFunc<void()> func) = 0;

    /**
     * Cancels the timer. When its function is running right now on the timer thread, waits until it
     * has returned, unless called from that function (or from another function on the timer
     * thread), in which case it only makes sure the timer never runs again. Once this returns, the
     * function does not run any more and has been destroyed, or is being left by the caller's own
     * thread. Unknown and already finished ids are ignored.
     */
    virtual void cancelTimerSync(TimerId id) = 0;

    /** scheduleTimer() held by a guard whose destruction cancels the timer (cancelTimerSync). */
    TimerGuard addTimer(std::chrono::milliseconds delay, MoveOnlyFunc<void()> func);

    /** schedulePeriodicTimer() held by a guard. */
    TimerGuard addPeriodicTimer(std::chrono::milliseconds period, MoveOnlyFunc<void()> func);
};

} // namespace vela::utils

// Callers of addTimer() get the guard's definition with this header.
#include "platform/utils/timer_guard.h"
