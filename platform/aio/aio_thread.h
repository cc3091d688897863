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
    /** stop(). */
    ~AioThread() override;

    AioThread(const AioThread&) = delete;
    AioThread& operator=(const AioThread&) = delete;

    void post(utils::MoveOnlyFunc<void()> func) override;
    void dispatch(utils::MoveOnlyFunc<void()> func) override;
    bool isInSelfThread() const override;
    boost::asio::io_context& ioContext() override;

    /**
     * Ends the thread's loop and joins it (idempotent). Must not be called on this thread.
     *
     * Before the thread ends it runs what is ready at that moment and what that queues in turn
     * (up to kDrainLimit functions): a function queued before stop() is never dropped, so that a
     * deletion posted to this thread (see ServerConnection::create) always happens. Operations
     * still waiting for I/O or a timer are not waited for.
     */
    void stop();

    static constexpr int kDrainLimit = 100000;

private:
    void run();
    /** Runs ready functions after the loop has ended; bounded by kDrainLimit. */
    void drain();

    boost::asio::io_context m_ioContext{1}; //< the thread's event loop, one thread only
    /** Keeps run() going while there is no work. */
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_workGuard;
    std::atomic<std::thread::id> m_threadId{}; //< id of the running thread, for isInSelfThread
    std::thread m_thread; //< runs m_ioContext
};

} // namespace vela::network::aio
