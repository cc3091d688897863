#pragma once

#include <memory>

#include "network/connection_server/stream_socket_server.h"
#include "platform/socket/nat_traversal_support.h"
#include "platform/stun/message_dispatcher.h"
#include "server_connection.h"

namespace vela::stun {

/** The STUN TCP listener: one ServerConnection per accepted socket, all feeding one dispatcher. */
class SocketServer:
    public network::server::StreamSocketServer<SocketServer, ServerConnection>
{
    using base_type = network::server::StreamSocketServer<SocketServer, ServerConnection>;

public:
    SocketServer(
        MessageDispatcher* dispatcher,
        bool sslRequired,
        network::NatTraversalSupport natTraversalSupport);
    ~SocketServer() override;

protected:
    std::shared_ptr<ServerConnection> createConnection(
        std::unique_ptr<network::AbstractStreamSocket> socket) override;

private:
    MessageDispatcher* m_dispatcher; //< not owned; outlives the server
};

} // namespace vela::stun
