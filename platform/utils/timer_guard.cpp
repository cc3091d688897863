/*
 * Ties a timer's life to an object: destruction, reset() and move assignment all end in one
 * cancellation path, and moving hands the duty to cancel to the new guard.
 */
#include "timer_guard.h"

#include <utility>

namespace vela::utils {

TimerGuard::TimerGuard(AbstractTimerManager* manager, TimerId id): m_manager(manager), m_id(id)
{
}

TimerGuard::~TimerGuard()
{
    reset();
}

// The source is left empty, so its destructor does not cancel the timer that moved here.
TimerGuard::TimerGuard(TimerGuard&& other) noexcept:
    m_manager(std::exchange(other.m_manager, nullptr)),
    m_id(std::exchange(other.m_id, AbstractTimerManager::kNoTimer))
{
}

TimerGuard& TimerGuard::operator=(TimerGuard&& other) noexcept
{
    if (this != &other)
    {
        // The timer held so far is cancelled before the new one is taken over.
        reset();
        m_manager = std::exchange(other.m_manager, nullptr);
        m_id = std::exchange(other.m_id, AbstractTimerManager::kNoTimer);
    }
    return *this;
}

void TimerGuard::reset()
{
    // Emptied first: the cancellation may run from inside the timer's own function.
    auto* manager = std::exchange(m_manager, nullptr);
    const TimerId id = std::exchange(m_id, AbstractTimerManager::kNoTimer);
    if (manager && id != AbstractTimerManager::kNoTimer)
        manager->cancelTimerSync(id);
}

} // namespace vela::utils
