#pragma once

#include <chrono>
#include <cstddef>
#include <type_traits>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/aio/expiry_only.h"
#include "keep_alive_options.h"
#include "platform/aio/basic_pollable.h"
#include "platform/utils/move_only_func.h"
#include "socket_address.h"
#include "platform/utils/system_error.h"

namespace vela::network {

/**
 * A connected (or connectable) byte stream on one I/O thread.
 *
 * Asynchronous operations may be started from any thread: they are dispatched to the socket's
 * thread, and their completion handlers always run there. Completion follows the usual idiom:
 * SystemError::noError on success, otherwise the OS code; an end of stream is a read of 0 bytes
 * with noError. Every started operation (the timer included) completes exactly once: a pending
 * one completes with SystemError::interrupted inside cancelIOSync(), pleaseStopSync() and the
 * destructor, before they return (the lifetime rule of aio::BasicPollable). A handler that gets
 * interrupted must not touch the socket. A handler of a real outcome may destroy the socket,
 * unless it is owned with deferred deletion (aio::DeferredDelete), which is then preferred.
 *
 * Synchronous calls (options, addresses) may be made from any thread while no operation is pending,
 * otherwise on the socket's thread. They return false and set SystemError's last error on failure.
 */
class AbstractStreamSocket: public aio::BasicPollable
{
public:
    using ReadHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, std::size_t)>;
    using SendHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, std::size_t)>;
    using ConnectHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode)>;
    using WaitHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode)>;
    using TimerHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode)>;

    using aio::BasicPollable::BasicPollable;

    /** Binds the local side before connecting (e.g. to choose a source address). */
    virtual bool bind(const SocketAddress& localAddress) = 0;
    virtual bool setNonBlockingMode(bool value) = 0;
    virtual bool setNoDelay(bool value) = 0;
    /** SO_KEEPALIVE with TCP_KEEPIDLE/TCP_KEEPINTVL/TCP_KEEPCNT; no value turns keep-alive off. */
    virtual bool setKeepAlive(boost::optional<KeepAliveOptions> options) = 0;

    virtual void connectAsync(const SocketAddress& address, ConnectHandler handler) = 0;

    /**
     * Reads what is available into the spare capacity of `buffer` (after its current size) and
     * grows its size by the number of bytes read. A buffer without spare capacity is given
     * some first. `buffer` must stay alive until the handler is called or the I/O is cancelled.
     */
    virtual void readSomeAsync(QByteArray* buffer, ReadHandler handler) = 0;

    /**
     * Reads what is waiting into the spare capacity of `buffer` (after its current size) at once,
     * without waiting, and grows its size by the number of bytes read; a buffer without spare
     * capacity is given some first. Returns that number, 0 at the end of the stream, or -1 with
     * SystemError's last error set: wouldBlock when nothing waits, notSupported when this socket
     * reads only through readSomeAsync() (the default). Call on the socket's thread while no read
     * of it is pending: after waitReadableAsync() has completed, it saves a read through the event
     * loop (a queued completion and the objects of an operation).
     */
    virtual std::ptrdiff_t readAvailable(QByteArray* buffer)
    {
        (void) buffer;
        SystemError::setLastErrorCode(SystemError::notSupported);
        return -1;
    }

    /**
     * Like readAvailable(), but the bytes stay queued in the socket until dropPeeked() removes
     * them: returns their number, 0 at the end of the stream, or -1 with SystemError's last error
     * set (wouldBlock, or notSupported when this socket cannot peek: the default; read with
     * readAvailable() then). The caller must drop exactly the bytes it was given before the
     * socket reads again, is handed over or is closed: a TCP socket closed with bytes unread
     * resets its connection instead of ending it.
     *
     * What it is for: a read that empties a TCP socket's queue lets the kernel acknowledge what
     * came in two small segments or more at once, with a segment of its own. Bytes that stay
     * queued until their answer has left are acknowledged by the answer, and the drop that
     * follows finds nothing left to acknowledge.
     */
    virtual std::ptrdiff_t peekAvailable(QByteArray* buffer)
    {
        (void) buffer;
        SystemError::setLastErrorCode(SystemError::notSupported);
        return -1;
    }

    /**
     * Removes `size` bytes given by peekAvailable() from the socket's queue without reading them
     * again. False, with SystemError's last error set, when they could not all be removed (the
     * connection has failed meanwhile).
     */
    virtual bool dropPeeked(std::size_t size)
    {
        (void) size;
        SystemError::setLastErrorCode(SystemError::notSupported);
        return false;
    }

    /**
     * Completes once bytes (or the end of the stream, or an error) are waiting to be read, without
     * reading them, so that a caller can leave its read buffer unallocated while the peer is
     * silent. Like any other operation it completes with interrupted when cancelled.
     */
    virtual void waitReadableAsync(WaitHandler handler) = 0;

    /**
     * Sends what of `data` the socket takes at once, without waiting: the number of bytes sent
     * (maybe fewer than `size`), or -1 with SystemError's last error set: wouldBlock when the
     * socket takes nothing now, notSupported when this socket sends only through sendAsync() (the
     * default). Call on the socket's thread while no send of it is pending.
     */
    virtual std::ptrdiff_t sendAvailable(const char* data, std::size_t size)
    {
        (void) data;
        (void) size;
        SystemError::setLastErrorCode(SystemError::notSupported);
        return -1;
    }

    /**
     * Sends the whole of `buffer`; the handler gets the number of bytes sent. `buffer` must stay
     * alive and unchanged until the handler is called or the I/O is cancelled.
     */
    virtual void sendAsync(const QByteArray& buffer, SendHandler handler) = 0;

    /**
     * The socket's one timer: replaces any timer registered before (whose handler then completes
     * with interrupted). The handler gets noError when the time-out expires.
     */
    virtual void registerTimer(std::chrono::milliseconds timeout, TimerHandler handler) = 0;

    /** The same with a handler of the expiry only (an interrupted wait ends there). */
    template<typename ExpiryHandler,
        typename = std::enable_if_t<std::is_invocable_v<std::decay_t<ExpiryHandler>&>>>
    void registerTimer(std::chrono::milliseconds timeout, ExpiryHandler&& handler)
    {
        registerTimer(timeout, TimerHandler(vela::aio::expiryOnly(std::forward<ExpiryHandler>(handler))));
    }

    /** Cancels the timer; its handler has run (interrupted) when this returns. */
    virtual void cancelTimer() = 0;

    /**
     * Cancels every pending operation and the timer: their handlers have run, with
     * SystemError::interrupted, when this returns.
     */
    virtual void cancelIOSync() = 0;

    /** Shuts both directions down; pending reads complete with end of stream. */
    virtual bool shutdown() = 0;

    virtual SocketAddress getLocalAddress() const = 0;
    virtual SocketAddress getForeignAddress() const = 0;
    virtual bool isConnected() const = 0;
};

} // namespace vela::network
