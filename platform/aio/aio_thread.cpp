#include "aio_thread.h"

#include <exception>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/post.hpp>

#include "platform/utils/log/log.h"

namespace vela::network::aio {

AioThread::AioThread():
    m_workGuard(boost::asio::make_work_guard(m_ioContext))
{
    m_thread = std::thread([this]() { run(); });
}

AioThread::~AioThread()
{
    stop();
}

void AioThread::post(utils::MoveOnlyFunc<void()> func)
{
    boost::asio::post(m_ioContext, std::move(func));
}

void AioThread::dispatch(utils::MoveOnlyFunc<void()> func)
{
    if (isInSelfThread())
        func();
    else
        post(std::move(func));
}

bool AioThread::isInSelfThread() const
{
    return m_threadId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

boost::asio::io_context& AioThread::ioContext()
{
    return m_ioContext;
}

void AioThread::stop()
{
    if (!m_thread.joinable())
        return;
    m_workGuard.reset();
    m_ioContext.stop();
    m_thread.join();
}

void AioThread::run()
{
    m_threadId.store(std::this_thread::get_id(), std::memory_order_release);
    pthread_setname_np(pthread_self(), "vela-aio"); //< for top -H, perf and gdb
    // A peer that closes a connection must not end the process: a write to it gives EPIPE, not
    // SIGPIPE, whichever library on this thread writes (asio sends with MSG_NOSIGNAL itself,
    // hiredis writes with write()).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;)
    {
        try
        {
            m_ioContext.run();
            break;
        }
        catch (const std::exception& e)
        {
            // A handler must never throw; keep the thread serving the others.
            VELA_ERROR(this, "Unhandled exception in I/O thread: %1", std::string(e.what()));
        }
    }
    drain();
}

void AioThread::drain()
{
    // stop() leaves the context stopped, and poll_one() would then return 0 at once without
    // running what is queued.
    m_ioContext.restart();
    for (int count = 0; count < kDrainLimit;)
    {
        try
        {
            if (m_ioContext.poll_one() == 0)
                return;
            ++count;
        }
        catch (const std::exception& e)
        {
            VELA_ERROR(this, "Unhandled exception in I/O thread: %1", std::string(e.what()));
        }
    }
    VELA_WARNING(this, "I/O thread stopped with work still queued after %1 functions", kDrainLimit);
}

} // namespace vela::network::aio
