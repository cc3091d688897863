#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vela::hpm::test {

/**
 * A thread that runs blocking UDT calls one after another, off the I/O threads. Tasks must end
 * by themselves once their socket is closing (UDT calls are given short time-outs for that).
 */
class UdtWorkerThread
{
public:
    UdtWorkerThread();
    ~UdtWorkerThread();

    UdtWorkerThread(const UdtWorkerThread&) = delete;
    UdtWorkerThread& operator=(const UdtWorkerThread&) = delete;

    void post(std::function<void()> task);
    /** Drops the queued tasks, waits for the running one and ends the thread. Idempotent. */
    void stop();

private:
    void run();

    std::mutex m_mutex; //< guards m_tasks and m_stopped
    std::condition_variable m_condition; //< signals a new task or the stop
    std::deque<std::function<void()>> m_tasks; //< waiting tasks
    bool m_stopped = false; //< no task runs any more
    std::thread m_thread; //< runs the tasks; joined by stop()
};

} // namespace vela::hpm::test
