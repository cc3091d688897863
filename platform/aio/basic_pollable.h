#pragma once

#include <atomic>
#include <memory>

#include "abstract_aio_thread.h"
#include "platform/utils/move_only_func.h"

namespace vela::network::aio {

/**
 * Base of every object that lives on one I/O thread. At construction it is bound to the next
 * thread of the process-wide pool (round robin).
 *
 * Stopping: pleaseStop(handler) queues stopWhileInAioThread() on the object's thread and then calls
 * the handler there; pleaseStopSync() does the same and returns when it is done (inline when called
 * on the object's own thread). Stopping is final: nothing posted or dispatched through the object
 * runs once its stop has completed, nor once it has been destroyed.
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
     * Token shared with queued functions: true once the object has stopped or been destroyed.
     * Derived classes capture it in completion handlers that they arm themselves.
     */
    const std::shared_ptr<std::atomic<bool>>& stoppedToken() const { return m_stopped; }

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

} // namespace vela::network::aio
