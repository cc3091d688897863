#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "abstract_aio_thread.h"
#include "pending_operations.h"
#include "platform/utils/move_only_func.h"

namespace vela::network::aio {

/**
 * Base of every object that lives on one I/O thread (sockets, timers, connections, clients). At
 * construction it is bound to the next thread of the process-wide pool (round robin).
 *
 * Lifetime rule, the same for every such object:
 * - One owner. An owner that shares the object or may drop it from inside one of its handlers
 *   holds it through DeferredDelete (makeShared(), DeferredPtr): the delete is queued to the
 *   object's thread, so that a handler deep in the object's call stack may drop the last
 *   reference and the object is deleted only once that stack has unwound. Destruction runs on
 *   the object's own thread; an object owned by value or unique_ptr that is destroyed elsewhere
 *   is stopped on its thread first (pleaseStopSync() in the destructor).
 * - Every started asynchronous operation completes exactly once: with its outcome, or with
 *   SystemError::interrupted when it is cancelled (cancelIOSync(), cancelSync(), a replaced
 *   time-out), when the object stops (pleaseStop(), pleaseStopSync()) or is destroyed. Those
 *   interrupted completions are delivered on the object's thread before the cancel, the stop or
 *   the destructor returns: nothing of the object runs afterwards. An operation started on an
 *   object that has already stopped completes with interrupted at once (queued to its thread).
 * - A handler that gets interrupted must not touch the object that completed it (it is being
 *   cancelled, stopped or destroyed): it returns, typically without touching its owner either.
 *   Handlers are never dropped, so a caller waiting for one (makeSyncCall) is always answered.
 *
 * Stopping: pleaseStop(handler) queues stopWhileInAioThread() on the object's thread and then calls
 * the handler there; pleaseStopSync() does the same and returns when it is done (inline when called
 * on the object's own thread). Stopping is final: nothing posted or dispatched through the object
 * runs once its stop has completed, nor once it has been destroyed (operations started through
 * dispatchOperation() complete with interrupted instead).
 */
class BasicPollable
{
public:
    BasicPollable();
    explicit BasicPollable(AbstractAioThread* aioThread);
    virtual ~BasicPollable();

    BasicPollable(const BasicPollable&) = delete;
    BasicPollable& operator=(const BasicPollable&) = delete;

    /** Stops the object on its thread, then calls `completionHandler` there (may be empty). */
    virtual void pleaseStop(utils::MoveOnlyFunc<void()> completionHandler);
    /** Stops the object and returns when it has stopped. Calling it again does nothing. */
    virtual void pleaseStopSync();
    virtual AbstractAioThread* getAioThread() const;
    /** Moves the object to `aioThread`. Call only while no operation of the object is pending. */
    virtual void bindToAioThread(AbstractAioThread* aioThread);
    /** Queues `func` on the object's thread; dropped if the object stops or dies first. */
    virtual void post(utils::MoveOnlyFunc<void()> func);
    /** Runs `func` at once when on the object's thread, else queues it like post(). */
    virtual void dispatch(utils::MoveOnlyFunc<void()> func);

    bool isInSelfAioThread() const;
    /** Whether the stop has completed. */
    bool isStopped() const;

protected:
    /** Releases the object's I/O resources; runs once, on the object's thread. */
    virtual void stopWhileInAioThread();

    /**
     * Token shared with functions queued from other threads: true once the object has stopped or
     * been destroyed. Only for a post that crosses threads (an answer given on another thread);
     * completions of the object's own operations go through PendingOperations instead.
     */
    const std::shared_ptr<std::atomic<bool>>& stoppedToken() const { return m_stopped; }

    /**
     * Starts an asynchronous operation on the object's thread: `start(std::move(handler))` runs
     * there (at once when called there). When the object has stopped or been destroyed before,
     * `handler` is called there with SystemError::interrupted instead, so that the operation
     * still completes exactly once. `Handler` is utils::MoveOnlyFunc<void(ErrorCode, ...)>.
     */
    template<typename Handler, typename Start>
    void dispatchOperation(Handler handler, Start start)
    {
        if (isInSelfAioThread() && !isStopped())
        {
            start(std::move(handler));
            return;
        }
        getAioThread()->post(
            [stopped = m_stopped, handler = std::move(handler), start = std::move(start)]() mutable
            {
                if (stopped->load(std::memory_order_acquire))
                    completeInterrupted(handler);
                else
                    start(std::move(handler));
            });
    }

    /**
     * Queues `operation` on the object's thread, or `onStopped` there instead (may be empty) when
     * the object has stopped or been destroyed by then, so that a caller's handler runs exactly
     * once either way. Always queued, also from the object's own thread: calls keep their order.
     */
    void postOrOnStopped(utils::MoveOnlyFunc<void()> operation, utils::MoveOnlyFunc<void()> onStopped);

    /**
     * Runs `func` on the object's thread and returns once it has run: inline when called there,
     * otherwise queued and waited for. Nothing runs once the object has stopped.
     */
    void executeInAioThreadSync(utils::MoveOnlyFunc<void()> func);

private:
    void stopInAioThread();

    std::atomic<AbstractAioThread*> m_aioThread; //< the thread the object lives on, not owned
    std::shared_ptr<std::atomic<bool>> m_stopped; //< shared with every queued function
};

/**
 * The deleter of every shared or owned-by-pointer BasicPollable: queues the delete to the object's
 * I/O thread, also when called there, so that the object never dies under a call stack of its
 * own (see the lifetime rule of BasicPollable). An I/O thread that stops runs what is queued to it
 * first, so the delete always happens.
 */
struct DeferredDelete
{
    template<typename T>
    void operator()(T* object) const
    {
        static_assert(std::is_base_of_v<BasicPollable, T>, "Only I/O objects are deleted this way");
        if (!object)
            return;
        object->BasicPollable::getAioThread()->post([object]() { delete object; });
    }
};

/** Sole ownership with deferred deletion. */
template<typename T>
using DeferredPtr = std::unique_ptr<T, DeferredDelete>;

/** Shared ownership with deferred deletion: how connections and clients are made. */
template<typename T, typename... Args>
std::shared_ptr<T> makeShared(Args&&... args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), DeferredDelete());
}

/** Whether `object` is held with deferred deletion (made by makeShared()). */
template<typename T>
bool isDeletedDeferred(const std::shared_ptr<T>& object)
{
    return std::get_deleter<DeferredDelete>(object) != nullptr;
}

} // namespace vela::network::aio
