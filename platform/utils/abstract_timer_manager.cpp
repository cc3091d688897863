/*
 * Pairs the id from the virtual scheduling calls with this manager in a TimerGuard, so dropping
 * the returned guard cancels the timer at once.
 */
#include "abstract_timer_manager.h"

namespace vela::utils {

TimerGuard AbstractTimerManager::addTimer(std::chrono::milliseconds delay, MoveOnlyFunc<void()> func)
{
    return TimerGuard(this, scheduleTimer(delay, std::move(func)));
}

TimerGuard AbstractTimerManager::addPeriodicTimer(
    std::chrono::milliseconds period, MoveOnlyFunc<void()> func)
{
    return TimerGuard(this, schedulePeriodicTimer(period, std::move(func)));
}

} // namespace vela::utils
