#pragma once

#include "platform/socket/system_error.h"

namespace vela::network::server {

/** Owner of stream connections: a connection that has finished asks its holder to close it. */
template<typename Connection>
class StreamConnectionHolder
{
public:
    virtual ~StreamConnectionHolder() = default;

    /**
     * Called by `connection` on its own I/O thread once it has finished (error, end of stream,
     * inactivity). The holder stops the connection and drops its reference; the connection is
     * deleted later, on its thread (deferred deletion), never inside this call.
     */
    virtual void closeConnection(SystemError::ErrorCode reason, Connection* connection) = 0;
};

} // namespace vela::network::server
