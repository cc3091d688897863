#include "socket_server.h"

namespace vela::stun {

SocketServer::SocketServer(
    MessageDispatcher* dispatcher,
    bool sslRequired,
    network::NatTraversalSupport natTraversalSupport)
    :
    base_type(sslRequired, natTraversalSupport),
    m_dispatcher(dispatcher)
{
}

SocketServer::~SocketServer()
{
    // Stop accepting, then finish the connections while this object is still whole.
    pleaseStopSync();
    closeAllConnectionsSync();
}

std::shared_ptr<ServerConnection> SocketServer::createConnection(
    std::unique_ptr<network::AbstractStreamSocket> socket)
{
    return ServerConnection::create(this, std::move(socket), m_dispatcher);
}

} // namespace vela::stun
