#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "abstract_aio_thread.h"

namespace vela::network::aio {

class AioThread;

/**
 * The process-wide pool of I/O threads, created on first use.
 *
 * Size: setThreadCount(n) before the first use of the pool wins; otherwise the environment variable
 * VELA_AIO_THREADS (a positive number); otherwise the number of cores
 * (std::thread::hardware_concurrency(), at least 1).
 */
class AioThreadPool
{
public:
    ~AioThreadPool();

    static AioThreadPool& instance();

    /** Sets the number of threads; false (and nothing changes) once the pool exists or for 0. */
    static bool setThreadCount(std::size_t count);

    std::size_t size() const { return m_threads.size(); }
    AbstractAioThread* thread(std::size_t index) const;

    /** The next thread in round-robin order. */
    AbstractAioThread* next();

    /** The pool thread that is the calling thread, or null. */
    AbstractAioThread* currentThread() const;

private:
    explicit AioThreadPool(std::size_t count);

    std::vector<std::unique_ptr<AioThread>> m_threads; //< owned, fixed for the life of the process
    std::atomic<std::size_t> m_nextIndex{0}; //< round-robin cursor
};

} // namespace vela::network::aio
