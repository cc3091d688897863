#include "timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vela::network::aio {

class Timer::AsioTimer:
    public boost::asio::basic_waitable_timer<std::chrono::steady_clock,
        boost::asio::wait_traits<std::chrono::steady_clock>, boost::asio::io_context::executor_type>
{
public:
    using basic_waitable_timer::basic_waitable_timer;
};

Timer::Timer() = default;

Timer::Timer(AbstractAioThread* aioThread):
    BasicPollable(aioThread)
{
}

Timer::~Timer()
{
    pleaseStopSync();
}

void Timer::start(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler)
{
    dispatch(
        [this, timeout, handler = std::move(handler)]() mutable
        {
            startInAioThread(timeout, std::move(handler));
        });
}

void Timer::cancelSync()
{
    executeInAioThreadSync([this]() { cancelInAioThread(); });
}

void Timer::bindToAioThread(AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    cancelInAioThread();
    BasicPollable::bindToAioThread(aioThread);
    m_timer.reset(); //< made again, on the new thread's io_context, by the next start()
}

void Timer::pleaseStopSync(bool /*checkForLocks*/)
{
    BasicPollable::pleaseStopSync();
}

void Timer::stopWhileInAioThread()
{
    cancelInAioThread();
    m_timer.reset();
}

void Timer::startInAioThread(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler)
{
    // The asio timer is made by the first start(): an object that never times out (most idle
    // connections) holds none. A stopped timer never gets here: dispatch() drops the call.
    if (!m_timer)
        m_timer = std::make_unique<AsioTimer>(getAioThread()->ioContext());
    const std::uint64_t generation = ++m_generation;
    m_handler = std::move(handler);
    m_active = true;
    m_timer->expires_after(timeout);
    m_timer->async_wait(
        [this, stopped = stoppedToken(), generation](const boost::system::error_code&)
        {
            // The error code is not trusted: a cancel may race with the expiry, so the
            // generation decides whether this time-out is still the armed one.
            if (stopped->load(std::memory_order_acquire) || generation != m_generation)
                return;
            m_active = false;
            auto func = std::move(m_handler);
            m_handler = nullptr;
            if (func)
                func();
        });
}

void Timer::cancelInAioThread()
{
    ++m_generation;
    m_active = false;
    m_handler = nullptr;
    if (m_timer)
        m_timer->cancel();
}

} // namespace vela::network::aio
