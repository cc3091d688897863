/*
 * Spreads I/O objects over a fixed set of threads that start when the pool is first used. Choosing
 * the size and creating the pool share one mutex, so a requested count is either used or refused.
 * After construction the vector of threads no longer changes, which lets the lookups read it
 * without a lock.
 */
#include "aio_thread_pool.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "aio_thread.h"

namespace vela::network::aio {

namespace {

std::mutex& configMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::size_t& configuredCount()
{
    static std::size_t count = 0;
    return count;
}

bool& poolCreated()
{
    static bool created = false;
    return created;
}

std::size_t defaultThreadCount()
{
    if (const char* text = std::getenv("VELA_AIO_THREADS"))
    {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // Text that is not wholly a number from 1 to 1024 falls through to the core count: "8"
        // gives 8, while "8x" stops at 'x' and is ignored.
        if (end != text && *end == '\0' && value > 0 && value <= 1024)
            return static_cast<std::size_t>(value);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // The core count may be reported as 0; next() divides by the pool size, so it must not be
    // zero.
    return cores > 0 ? cores : 1;
}

} // namespace

AioThreadPool::AioThreadPool(std::size_t count)
{
    m_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_threads.push_back(std::make_unique<AioThread>());
}

AbstractAioThread* AioThreadPool::thread(std::size_t index) const
{
    return m_threads[index].get();
}

AioThreadPool::~AioThreadPool()
{
    for (auto& thread: m_threads)
        thread->stop();
}

AioThreadPool& AioThreadPool::instance()
{
    static AioThreadPool pool(
        []()
        {
            std::lock_guard<std::mutex> lock(configMutex());
            poolCreated() = true;
            return configuredCount() > 0 ? configuredCount() : defaultThreadCount();
        }());
    return pool;
}

bool AioThreadPool::setThreadCount(std::size_t count)
{
    std::lock_guard<std::mutex> lock(configMutex());
    if (poolCreated() || count == 0)
        return false;
    configuredCount() = count;
    return true;
}

AbstractAioThread* AioThreadPool::next()
{
    // Relaxed order is enough because only the index matters: with 4 threads, index 5 picks thread
    // 1.
    const std::size_t index = m_nextIndex.fetch_add(1, std::memory_order_relaxed);
    return m_threads[index % m_threads.size()].get();
}

AbstractAioThread* AioThreadPool::currentThread() const
{
    for (const auto& thread: m_threads)
    {
        if (thread->isInSelfThread())
            return thread.get();
    }
    return nullptr;
}

} // namespace vela::network::aio
