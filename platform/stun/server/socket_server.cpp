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
    // STUN messages are small and answered at once: without this, Nagle's algorithm holds an
    // indication behind the peer's delayed ACK of the previous message (up to 40 ms on Linux).
    socket->setNoDelay(true);
    return ServerConnection::create(this, std::move(socket), m_dispatcher);
}

} // namespace vela::stun
