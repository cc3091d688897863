#include "memory_trimmer.h"

#include <malloc.h>

#include <algorithm>

#include "platform/utils/log/log.h"

namespace vela::hpm {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval, std::size_t minFreeBytes):
    m_interval(interval),
    m_minFreeBytes(minFreeBytes)
{
    if (m_interval.count() > 0)
        m_thread = std::thread([this]() { run(); });
}

MemoryTrimmer::~MemoryTrimmer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool MemoryTrimmer::trimIfWorthIt()
{
    std::lock_guard<std::mutex> lock(m_trimMutex);
    // fordblks: the free bytes of every arena, trimmed pages included.
    const struct mallinfo2 before = mallinfo2();
    m_freeBaseline = std::min(m_freeBaseline, before.fordblks);
    if (before.fordblks - m_freeBaseline < m_minFreeBytes)
        return false;
    const auto started = std::chrono::steady_clock::now();
    malloc_trim(0);
    const struct mallinfo2 after = mallinfo2();
    m_freeBaseline = after.fordblks;
    VELA_DEBUG(this, "Free heap memory given back to the system: %1 KB free, %2 KB in use (%3 ms)",
        (qulonglong) (after.fordblks / 1024), (qulonglong) (after.uordblks / 1024),
        (qint64) std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started).count());
    return true;
}

void MemoryTrimmer::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped.wait_for(lock, m_interval, [this]() { return m_stopping; }))
    {
        lock.unlock();
        trimIfWorthIt();
        lock.lock();
    }
}

} // namespace vela::hpm
