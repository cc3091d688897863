#pragma once

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "abstract_aio_thread.h"

namespace vela::network::aio {

/** An I/O thread: owns an io_context and the one std::thread that runs it until stop(). */
class AioThread: public AbstractAioThread
{
public:
    AioThread();
    /** Stops the io_context and joins the thread. Queued functions that did not run are dropped. */
    ~AioThread() override;

    AioThread(const AioThread&) = delete;
    AioThread& operator=(const AioThread&) = delete;

    void post(utils::MoveOnlyFunc<void()> func) override;
    void dispatch(utils::MoveOnlyFunc<void()> func) override;
    bool isInSelfThread() const override;
    boost::asio::io_context& ioContext() override;

    /** Ends the thread's loop and joins it (idempotent). Must not be called on this thread. */
    void stop();

private:
    void run();

    boost::asio::io_context m_ioContext{1}; //< the thread's event loop, one thread only
    /** Keeps run() going while there is no work. */
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_workGuard;
    std::atomic<std::thread::id> m_threadId{}; //< id of the running thread, for isInSelfThread
    std::thread m_thread; //< runs m_ioContext
};

} // namespace vela::network::aio
