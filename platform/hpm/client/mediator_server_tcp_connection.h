#pragma once

#include <functional>

#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/client/mediator_server_connection.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/client/async_client.h"

namespace vela::hpm::api {

/**
 * A server's TCP connection to the mediator: signed requests (bind, listen, ...) and the
 * connectionRequested indications (0xF0) the mediator sends on it. The connection is opened by the
 * first request (so the owner can bind the object to its I/O thread first); after it is lost the
 * next request opens a new one (see stun::AsyncClient).
 */
class MediatorServerTcpConnection: public MediatorServerConnection<vela::stun::AsyncClientUser>
{
    using base_type = MediatorServerConnection<vela::stun::AsyncClientUser>;

public:
    using ConnectionRequestedHandler = std::function<void(ConnectionRequestedEvent)>;

    MediatorServerTcpConnection(
        const SocketAddress& mediatorTcpEndpoint,
        AbstractCloudSystemCredentialsProvider* credentialsProvider);
    ~MediatorServerTcpConnection() override;

    /**
     * Installs the handler of connectionRequested indications (an empty one removes it). It runs
     * on the connection's I/O thread and may destroy the connection. Indications that do not parse
     * are dropped with a debug line.
     */
    void setOnConnectionRequestedHandler(ConnectionRequestedHandler handler);
};

} // namespace vela::hpm::api
