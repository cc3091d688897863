#pragma once

#include "platform/utils/move_only_func.h"

namespace boost::asio { class io_context; }

namespace vela::network::aio {

/**
 * One I/O thread: a boost::asio::io_context run by exactly one thread. Every object bound to the
 * thread (sockets, timers, connections) does all its work on it.
 */
class AbstractAioThread
{
public:
    virtual ~AbstractAioThread() = default;

    /** Queues `func` to run on this thread, also when called on this thread. */
    virtual void post(utils::MoveOnlyFunc<void()> func) = 0;

    /** Runs `func` at once when called on this thread; queues it otherwise. */
    virtual void dispatch(utils::MoveOnlyFunc<void()> func) = 0;

    /** Whether the calling thread is this I/O thread. */
    virtual bool isInSelfThread() const = 0;

    /** The io_context that the thread runs; asynchronous operations of bound objects use it. */
    virtual boost::asio::io_context& ioContext() = 0;
};

} // namespace vela::network::aio
