#pragma once

#include "platform/utils/abstract_timer_manager.h"

namespace vela::utils {

/**
 * Owns one timer of a timer manager. Destroying or resetting the guard cancels the timer with
 * AbstractTimerManager::cancelTimerSync(): when the guard is gone, its function never runs again
 * (and if it was running on the timer thread, it has returned). Destroying the guard from inside
 * its own function does not deadlock. The timer manager must outlive the guard. Move-only.
 */
class TimerGuard
{
public:
    TimerGuard() = default;
    TimerGuard(AbstractTimerManager* manager, TimerId id);
    ~TimerGuard();

    TimerGuard(TimerGuard&& other) noexcept;
    TimerGuard& operator=(TimerGuard&& other) noexcept;
    TimerGuard(const TimerGuard&) = delete;
    TimerGuard& operator=(const TimerGuard&) = delete;

    /** Cancels the timer now; the guard is empty afterwards. */
    void reset();

    /** Whether the guard holds a timer (which may have run already). */
    explicit operator bool() const { return m_id != AbstractTimerManager::kNoTimer; }

    TimerId id() const { return m_id; }

private:
    /** The manager that runs the timer; not owned. */
    AbstractTimerManager* m_manager = nullptr;
    /** The timer; kNoTimer when the guard is empty. */
    TimerId m_id = AbstractTimerManager::kNoTimer;
};

} // namespace vela::utils
