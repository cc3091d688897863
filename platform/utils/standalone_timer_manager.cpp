/*
 * Runs timer functions one at a time on a dedicated thread. A pending timer has one entry in
 * m_timers and one in m_queue, added and removed together under m_mutex. The thread sleeps until
 * the first queue entry is due, takes both entries out and calls the function with the mutex
 * released. During the call m_runningTimerId identifies the timer, which lets cancelTimerSync()
 * wait for it and keep a periodic one from being queued again.
 */
#include "standalone_timer_manager.h"

#include <vector>

#include "platform/utils/log/log.h"

namespace vela::utils {

StandaloneTimerManager::StandaloneTimerManager()
{
    // Held until m_threadId is set: threadMain() takes the same mutex first, so no function runs
    // before the id is known.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = std::thread([this]() { threadMain(); });
    m_threadId = m_thread.get_id();
}

StandaloneTimerManager::~StandaloneTimerManager()
{
    stop();
}

TimerId StandaloneTimerManager::scheduleTimer(std::chrono::milliseconds delay, MoveOnlyFunc<void()> func)
{
    return addTimerInternal(delay, std::chrono::milliseconds::zero(), std::move(func));
}

TimerId StandaloneTimerManager::schedulePeriodicTimer(
    std::chrono::milliseconds period, MoveOnlyFunc<void()> func)
{
    // A period of zero marks a one-shot timer, so 0 ms becomes 1 ms and the timer stays periodic.
    if (period < std::chrono::milliseconds(1))
        period = std::chrono::milliseconds(1);
    return addTimerInternal(period, period, std::move(func));
}

TimerId StandaloneTimerManager::addTimerInternal(
    std::chrono::milliseconds delay,
    std::chrono::milliseconds period,
    MoveOnlyFunc<void()> func)
{
    if (delay < std::chrono::milliseconds::zero())
        delay = std::chrono::milliseconds::zero();

    std::lock_guard<std::mutex> lock(m_mutex);
    const TimerId id = ++m_lastId;
    const auto due = Clock::now() + delay;
    // Worked out before the insertion. On an equal due time the thread already wakes early enough
    // and needs no notification.
    const bool isEarliest = m_queue.empty() || due < m_queue.begin()->first;
    m_timers.emplace(id, Timer{std::move(func), due, period});
    m_queue.emplace(due, id);
    if (isEarliest)
        m_condition.notify_all();
    return id;
}

void StandaloneTimerManager::cancelTimerSync(TimerId id)
{
    if (id == kNoTimer)
        return;

    MoveOnlyFunc<void()> dropped;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_timers.find(id);
        if (it != m_timers.end())
        {
            // Several timers may share a due time, so the id picks the right entry among them.
            auto range = m_queue.equal_range(it->second.due);
            for (auto q = range.first; q != range.second; ++q)
            {
                if (q->second == id)
                {
                    m_queue.erase(q);
                    break;
                }
            }
            dropped = std::move(it->second.func);
            m_timers.erase(it);
        }

        // A running timer is no longer in m_timers, so the flag is what prevents its rescheduling.
        // Waiting on the timer thread would deadlock: the function would wait for its own return.
        if (m_runningTimerId == id)
        {
            m_runningTimerCancelled = true;
            if (std::this_thread::get_id() != m_threadId)
                m_condition.wait(lock, [this, id]() { return m_runningTimerId != id; });
        }
    }
    // Destroyed outside the lock: the function may own objects that use the timer manager.
}

void StandaloneTimerManager::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_terminated && !m_thread.joinable())
            return;
        m_terminated = true;
        m_condition.notify_all();
    }
    if (m_thread.joinable())
    {
        if (std::this_thread::get_id() == m_thread.get_id())
        {
            VELA_ERROR(this, "stop() called from a timer function; the thread is left to end by itself");
            m_thread.detach();
            return;
        }
        m_thread.join();
    }

    // Declared outside the block so that the dropped functions are destroyed after the mutex is
    // released.
    std::map<TimerId, Timer> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_timers);
        m_queue.clear();
    }
}

std::size_t StandaloneTimerManager::pendingTimerCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.size();
}

void StandaloneTimerManager::threadMain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_terminated)
    {
        if (m_queue.empty())
        {
            m_condition.wait(lock);
            continue;
        }
        const auto due = m_queue.begin()->first;
        if (Clock::now() < due)
        {
            // A new earliest timer or stop() can end this wait early, so the loop looks at the
            // state again.
            m_condition.wait_until(lock, due);
            continue;
        }

        const TimerId id = m_queue.begin()->second;
        m_queue.erase(m_queue.begin());
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        MoveOnlyFunc<void()> func = std::move(it->second.func);
        const auto period = it->second.period;
        m_timers.erase(it);

        m_runningTimerId = id;
        m_runningTimerCancelled = false;
        lock.unlock();

        try
        {
            func();
        }
        catch (const std::exception& e)
        {
            VELA_ERROR(this, "Timer function %1 threw: %2", id, e.what());
        }
        catch (...)
        {
            VELA_ERROR(this, "Timer function %1 threw an unknown exception", id);
        }

        if (period == std::chrono::milliseconds::zero())
            func = nullptr; //< destroyed before cancelTimerSync() callers are released

        lock.lock();
        if (period > std::chrono::milliseconds::zero() && !m_runningTimerCancelled && !m_terminated)
        {
            // Counted from the end of the call: a 100 ms period with a 30 ms function gives starts
            // about 130 ms apart, and missed runs do not pile up.
            const auto nextDue = Clock::now() + period;
            m_timers.emplace(id, Timer{std::move(func), nextDue, period});
            m_queue.emplace(nextDue, id);
        }
        else if (func)
        {
            // A cancelled periodic function is destroyed outside the lock as well.
            lock.unlock();
            func = nullptr;
            lock.lock();
        }
        // Cleared after a cancelled function is destroyed, so a released cancelTimerSync() caller
        // finds its captured objects gone.
        m_runningTimerId = kNoTimer;
        m_condition.notify_all();
    }
}

} // namespace vela::utils
