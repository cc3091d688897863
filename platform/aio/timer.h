#pragma once

#include <chrono>
#include <cstdint>

#include <memory>

#include "basic_pollable.h"

namespace vela::network::aio {

/**
 * One time-out on an I/O thread. start() replaces any pending time-out; the handler runs on the
 * timer's thread. A cancelled, replaced or stopped time-out never calls its handler.
 */
class Timer: public BasicPollable
{
public:
    Timer();
    explicit Timer(AbstractAioThread* aioThread);
    ~Timer() override;

    /** Arms the time-out; callable from any thread (queued to the timer's thread when needed). */
    void start(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler);

    /** Cancels the pending time-out; when it returns, its handler will not run. */
    void cancelSync();

    /** Whether a time-out is armed. Call on the timer's thread. */
    bool isActive() const { return m_active; }

    void bindToAioThread(AbstractAioThread* aioThread) override;

    using BasicPollable::pleaseStopSync;
    /** Kept for callers that pass a lock-check flag; the flag has no effect. */
    void pleaseStopSync(bool checkForLocks);

protected:
    void stopWhileInAioThread() override;

private:
    void startInAioThread(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler);
    void cancelInAioThread();

    class AsioTimer; //< the asio steady timer on the thread's io_context (timer.cpp)

    /** The asio timer; made by the first start(), dropped when the object moves to another thread. */
    std::unique_ptr<AsioTimer> m_timer;
    std::uint64_t m_generation = 0; //< number of the armed time-out; a fired stale one is ignored
    utils::MoveOnlyFunc<void()> m_handler; //< handler of the armed time-out
    bool m_active = false; //< a time-out is armed
};

} // namespace vela::network::aio
