#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <memory>

#include "platform/aio/expiry_only.h"
#include "basic_pollable.h"
#include "pending_operations.h"

namespace vela::network::aio {

/**
 * One time-out on an I/O thread. The handler runs on the timer's thread, exactly once: with
 * SystemError::noError when the time-out expires, with SystemError::interrupted when it is
 * cancelled (cancelSync()), replaced by another start(), or when the timer stops or is destroyed;
 * interrupted handlers have run when that call returns (see BasicPollable).
 */
class Timer: public BasicPollable
{
public:
    using Handler = utils::MoveOnlyFunc<void(SystemError::ErrorCode)>;

    Timer();
    explicit Timer(AbstractAioThread* aioThread);
    ~Timer() override;

    /** Arms the time-out; callable from any thread (queued to the timer's thread when needed). */
    void start(std::chrono::milliseconds timeout, Handler handler);

    /**
     * Arms the time-out with a handler of its expiry only, for code that has nothing to do when
     * the time-out is cancelled: `handler()` runs when it expires, an interrupted wait ends there.
     */
    template<typename ExpiryHandler,
        typename = std::enable_if_t<std::is_invocable_v<std::decay_t<ExpiryHandler>&>>>
    void start(std::chrono::milliseconds timeout, ExpiryHandler&& handler)
    {
        start(timeout, Handler(vela::aio::expiryOnly(std::forward<ExpiryHandler>(handler))));
    }

    /** Cancels the pending time-out; its handler has run (interrupted) when this returns. */
    void cancelSync();

    /** Whether a time-out is armed. Call on the timer's thread. */
    bool isActive() const { return !m_operations.empty(); }

    /** Moves the timer to another thread; a pending time-out is interrupted first. */
    void bindToAioThread(AbstractAioThread* aioThread) override;

    using BasicPollable::pleaseStopSync;
    /** Kept for callers that pass a lock-check flag; the flag has no effect. */
    void pleaseStopSync(bool checkForLocks);

protected:
    void stopWhileInAioThread() override;

private:
    void startInAioThread(std::chrono::milliseconds timeout, Handler handler);
    void cancelInAioThread();

    class AsioTimer; //< the asio steady timer on the thread's io_context (timer.cpp)

    /** The asio timer; made by the first start(), dropped when the object moves to another thread. */
    std::unique_ptr<AsioTimer> m_timer;
    PendingOperations m_operations; //< the armed time-out (at most one)
};

} // namespace vela::network::aio
