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
 * much of the heap is free (mallinfo2) and trims when that has grown by at least `minFreeBytes`
 * since the last trim (trimmed pages still count as free): while the memory is in use nothing is
 * freed and nothing is trimmed, so it trims once after each load. An interval of zero starts
 * nothing.
 */
class MemoryTrimmer
{
public:
    MemoryTrimmer(std::chrono::milliseconds interval, std::size_t minFreeBytes);
    /** Stops the thread at once (a trim in progress ends first). */
    ~MemoryTrimmer();

    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    /**
     * Trims now if the heap's free bytes have grown by at least `minFreeBytes` since the last
     * trim (or the lowest they were since); true when it trimmed. Any thread.
     */
    bool trimIfWorthIt();

private:
    void run();

    const std::chrono::milliseconds m_interval;
    const std::size_t m_minFreeBytes;
    std::mutex m_trimMutex; //< guards m_freeBaseline; one trim at a time
    std::size_t m_freeBaseline = 0; //< free heap bytes after the last trim, or the lowest since
    std::mutex m_mutex; //< guards m_stopping
    std::condition_variable m_stopped; //< signalled when m_stopping is set
    bool m_stopping = false;
    std::thread m_thread; //< runs run(); not started with a zero interval
};

} // namespace vela::hpm
