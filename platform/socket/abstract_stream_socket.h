#pragma once

#include <chrono>
#include <cstddef>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "keep_alive_options.h"
#include "platform/aio/basic_pollable.h"
#include "platform/utils/move_only_func.h"
#include "socket_address.h"
#include "system_error.h"

namespace vela::network {

/**
 * A connected (or connectable) byte stream on one I/O thread.
 *
 * Asynchronous operations may be started from any thread: they are dispatched to the socket's
 * thread, and their completion handlers always run there. A handler may destroy the socket.
 * Completion follows the usual idiom: SystemError::noError on success, otherwise the OS code;
 * an end of stream is a read of 0 bytes with noError. cancelIOSync() and pleaseStopSync() drop
 * pending operations: their handlers are not called.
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
     * Completes once bytes (or the end of the stream, or an error) are waiting to be read, without
     * reading them, so that a caller can leave its read buffer unallocated while the peer is
     * silent. Sockets that wait for real drop it on cancelIOSync() and pleaseStopSync(), like
     * any other operation. This default completes at once (queued, dropped only by a stop): the
     * caller's next read then does the waiting.
     */
    virtual void waitReadableAsync(WaitHandler handler)
    {
        post([handler = std::move(handler)]() { handler(SystemError::noError); });
    }

    /**
     * Sends the whole of `buffer`; the handler gets the number of bytes sent. `buffer` must stay
     * alive and unchanged until the handler is called or the I/O is cancelled.
     */
    virtual void sendAsync(const QByteArray& buffer, SendHandler handler) = 0;

    /** The socket's one timer: replaces any timer registered before. */
    virtual void registerTimer(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler) = 0;
    /** Cancels the timer; its handler will not run. Call on the socket's thread. */
    virtual void cancelTimer() = 0;

    /** Cancels every pending operation and the timer; no handler of them runs afterwards. */
    virtual void cancelIOSync() = 0;

    /** Shuts both directions down; pending reads complete with end of stream. */
    virtual bool shutdown() = 0;

    virtual SocketAddress getLocalAddress() const = 0;
    virtual SocketAddress getForeignAddress() const = 0;
    virtual bool isConnected() const = 0;
};

} // namespace vela::network
