#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vela::hpm {

/**
 * Gives the heap's free memory back to the system once a load has passed. glibc keeps the memory
 * that the I/O threads' arenas held at a peak (a flood fills send queues of many connections)
 * after it is freed; malloc_trim(0) returns it. Every `interval` a thread of its own reads how
 * much of the heap is free (mallinfo2) and trims when that is at least `minFreeBytes`: while the
 * memory is in use nothing is free and nothing is trimmed, so it trims only after a load, once.
 * An interval of zero starts nothing.
 */
class MemoryTrimmer
{
public:
    MemoryTrimmer(std::chrono::milliseconds interval, std::size_t minFreeBytes);
    /** Stops the thread at once (a trim in progress ends first). */
    ~MemoryTrimmer();

    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    /** Trims now if the heap has at least `minFreeBytes` free; true when it trimmed. Any thread. */
    bool trimIfWorthIt();

private:
    void run();

    const std::chrono::milliseconds m_interval;
    const std::size_t m_minFreeBytes;
    std::mutex m_mutex; //< guards m_stopping
    std::condition_variable m_stopped; //< signalled when m_stopping is set
    bool m_stopping = false;
    std::thread m_thread; //< runs run(); not started with a zero interval
};

} // namespace vela::hpm
