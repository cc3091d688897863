/*
 * Runs posted tasks one at a time on a single thread, handing them over through a queue under one
 * mutex. Once stopped, it refuses new tasks and discards waiting ones.
 */
#include "src/test_support/udt_worker_thread.h"

namespace vela::hpm::test {

// Relies on m_thread being declared last: run() may start at once and needs the other members
// already constructed.
UdtWorkerThread::UdtWorkerThread():
    m_thread([this]() { run(); })
{
}

UdtWorkerThread::~UdtWorkerThread()
{
    stop();
}

void UdtWorkerThread::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    m_tasks.push_back(std::move(task));
    m_condition.notify_one();
}

void UdtWorkerThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_tasks.clear();
        m_condition.notify_one();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void UdtWorkerThread::run()
{
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [this]() { return m_stopped || !m_tasks.empty(); });
            if (m_stopped)
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs unlocked, so post() and stop() never wait for a task.
        task();
    }
}

} // namespace vela::hpm::test
