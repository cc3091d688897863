/*
 * Ties an object to one I/O thread and skips work queued through it once the object has stopped or
 * died. The stop flag is held by shared pointer and each queued function keeps its own reference,
 * so the flag can be read even after the object is gone. A stop raises it on the object's thread,
 * where the queued functions test it too.
 */
#include "basic_pollable.h"

#include <future>

#include "aio_thread_pool.h"

namespace vela::network::aio {

BasicPollable::BasicPollable(): BasicPollable(AioThreadPool::instance().next())
{
}

BasicPollable::BasicPollable(AbstractAioThread* aioThread):
    m_aioThread(aioThread),
    m_stopped(std::make_shared<std::atomic<bool>>(false))
{
}

BasicPollable::~BasicPollable()
{
    // Only the flag is raised: a virtual call from here would not reach a derived
    // stopWhileInAioThread(), so a derived class must stop itself in its own destructor.
    m_stopped->store(true, std::memory_order_release);
}

void BasicPollable::pleaseStop(utils::MoveOnlyFunc<void()> completionHandler)
{
    getAioThread()->post(
        [this, stopped = m_stopped, handler = std::move(completionHandler)]() mutable
        {
            // A destroyed object cannot be stopped; its handler still tells the caller it is over.
            if (!stopped->load(std::memory_order_acquire))
                stopInAioThread();
            if (handler)
                handler();
        });
}

void BasicPollable::pleaseStopSync()
{
    if (isStopped())
        return;
    // Waiting on the object's own thread would block the very thread that has to run the queued
    // stop.
    if (isInSelfAioThread())
    {
        stopInAioThread();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    pleaseStop([&done]() { done.set_value(); });
    future.wait();
}

AbstractAioThread* BasicPollable::getAioThread() const
{
    return m_aioThread.load(std::memory_order_acquire);
}

void BasicPollable::bindToAioThread(AbstractAioThread* aioThread)
{
    // Functions queued earlier stay on the previous thread.
    m_aioThread.store(aioThread, std::memory_order_release);
}

void BasicPollable::post(utils::MoveOnlyFunc<void()> func)
{
    getAioThread()->post(
        [stopped = m_stopped, func = std::move(func)]()
        {
            if (!stopped->load(std::memory_order_acquire))
                func();
        });
}

void BasicPollable::postOrOnStopped(
    utils::MoveOnlyFunc<void()> operation, utils::MoveOnlyFunc<void()> onStopped)
{
    // The thread's own queue, not the object's: it runs also once the object has stopped.
    getAioThread()->post(
        [stopped = m_stopped, operation = std::move(operation), onStopped = std::move(onStopped)]() mutable
        {
            // The choice is made when the function runs, not when it is queued, so a stop queued
            // earlier leads to onStopped.
            if (!stopped->load(std::memory_order_acquire))
                operation();
            else if (onStopped)
                onStopped();
        });
}

void BasicPollable::dispatch(utils::MoveOnlyFunc<void()> func)
{
    if (isInSelfAioThread())
    {
        if (!isStopped())
            func();
        return;
    }
    post(std::move(func));
}

bool BasicPollable::isInSelfAioThread() const
{
    return getAioThread()->isInSelfThread();
}

bool BasicPollable::isStopped() const
{
    return m_stopped->load(std::memory_order_acquire);
}

void BasicPollable::executeInAioThreadSync(utils::MoveOnlyFunc<void()> func)
{
    if (isInSelfAioThread())
    {
        if (!isStopped())
            func();
        return;
    }
    if (isStopped())
        return;
    std::promise<void> done;
    auto future = done.get_future();
    getAioThread()->post(
        [stopped = m_stopped, &func, &done]()
        {
            if (!stopped->load(std::memory_order_acquire))
                func();
            // Signalled even when func was skipped, otherwise the caller would wait forever; its
            // wait also keeps the referenced locals alive.
            done.set_value();
        });
    future.wait();
}

void BasicPollable::stopWhileInAioThread()
{
}

void BasicPollable::stopInAioThread()
{
    if (isStopped())
        return;
    // The flag is still false during this call, so dispatch() from the override runs inline, while
    // post() lands behind the stop and is dropped.
    stopWhileInAioThread();
    m_stopped->store(true, std::memory_order_release);
}

} // namespace vela::network::aio
