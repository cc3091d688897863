#pragma once

#include <chrono>
#include <memory>

#include "abstract_stream_socket.h"
#include "platform/aio/basic_pollable.h"
#include "platform/utils/move_only_func.h"
#include "socket_address.h"
#include "system_error.h"

namespace vela::network {

/**
 * A listening stream socket on one I/O thread. Accepted sockets are spread over the I/O threads
 * of the pool, round robin; the accept handler runs on the server socket's thread.
 */
class AbstractStreamServerSocket: public aio::BasicPollable
{
public:
    using AcceptHandler = utils::MoveOnlyFunc<
        void(SystemError::ErrorCode, std::unique_ptr<AbstractStreamSocket>)>;

    using aio::BasicPollable::BasicPollable;

    /** SO_RCVTIMEO of the listening socket in milliseconds; 0 means none. */
    virtual bool setRecvTimeout(unsigned int milliseconds) = 0;
    /** SO_REUSEADDR, applied at bind(). */
    virtual bool setReuseAddrFlag(bool value) = 0;
    virtual bool setNonBlockingMode(bool value) = 0;
    virtual bool bind(const SocketAddress& localAddress) = 0;
    virtual bool listen(int backlog) = 0;
    /**
     * One accept; call again from the handler to go on accepting. Completes exactly once: a
     * pending accept completes with SystemError::interrupted (and no socket) inside
     * cancelIOSync(), pleaseStopSync() and the destructor (see aio::BasicPollable).
     */
    virtual void acceptAsync(AcceptHandler handler) = 0;
    /** Cancels a pending accept; its handler has run (interrupted) when this returns. */
    virtual void cancelIOSync() = 0;
    virtual SocketAddress getLocalAddress() const = 0;
};

} // namespace vela::network
