/*
 * Keeps one process-wide manager pointer in an atomic, so registering, replacing and looking it up
 * need no mutex; the pointer is never deleted here.
 */
#include "timer_manager.h"

#include <atomic>

namespace vela::utils {

namespace {

std::atomic<AbstractTimerManager*> g_instance{nullptr};

} // namespace

AbstractTimerManager* TimerManager::instance()
{
    return g_instance.load(std::memory_order_acquire);
}

AbstractTimerManager* TimerManager::setInstance(AbstractTimerManager* manager)
{
    return g_instance.exchange(manager, std::memory_order_acq_rel);
}

bool TimerManager::setInstanceIfNone(AbstractTimerManager* manager)
{
    AbstractTimerManager* expected = nullptr;
    return g_instance.compare_exchange_strong(expected, manager, std::memory_order_acq_rel);
}

bool TimerManager::clearInstanceIf(AbstractTimerManager* manager)
{
    // The exchange overwrites this local on a mismatch, so a manager registered later by someone
    // else stays in place.
    AbstractTimerManager* expected = manager;
    return g_instance.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

} // namespace vela::utils
