#include "timer.h"

#include <future>

namespace vela::network::aio {

Timer::Timer():
    m_timer(std::make_unique<boost::asio::steady_timer>(getAioThread()->ioContext()))
{
}

Timer::Timer(AbstractAioThread* aioThread):
    BasicPollable(aioThread),
    m_timer(std::make_unique<boost::asio::steady_timer>(aioThread->ioContext()))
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
    if (isInSelfAioThread())
    {
        cancelInAioThread();
        return;
    }
    if (isStopped())
        return;
    std::promise<void> done;
    auto future = done.get_future();
    getAioThread()->post(
        [this, stopped = stoppedToken(), &done]()
        {
            if (!stopped->load())
                cancelInAioThread();
            done.set_value();
        });
    future.wait();
}

void Timer::bindToAioThread(AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    cancelInAioThread();
    BasicPollable::bindToAioThread(aioThread);
    m_timer = std::make_unique<boost::asio::steady_timer>(aioThread->ioContext());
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
    if (!m_timer)
        return;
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
