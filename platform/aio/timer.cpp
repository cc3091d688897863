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

void Timer::start(std::chrono::milliseconds timeout, Handler handler)
{
    dispatchOperation(std::move(handler),
        [this, timeout](Handler handler) mutable { startInAioThread(timeout, std::move(handler)); });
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

void Timer::startInAioThread(std::chrono::milliseconds timeout, Handler handler)
{
    // The time-out armed before is replaced: it completes (interrupted) first.
    cancelInAioThread();
    // The asio timer is made by the first start(): an object that never times out (most idle
    // connections) holds none.
    if (!m_timer)
        m_timer = std::make_unique<AsioTimer>(getAioThread()->ioContext());
    auto completion = m_operations.add(std::move(handler));
    m_timer->expires_after(timeout);
    m_timer->async_wait(
        [completion](const boost::system::error_code&)
        {
            // The error code is not trusted: a cancel may race with the expiry. Whether the
            // time-out is still pending decides; an interrupted one has completed already. The
            // handler may destroy the timer: nothing of it is touched afterwards.
            completion->complete(SystemError::noError);
        });
}

void Timer::cancelInAioThread()
{
    if (m_timer)
        m_timer->cancel();
    m_operations.interruptAll();
}

} // namespace vela::network::aio
