/*
 * Creates plain TCP sockets behind the abstract interfaces, for listening and for connecting; the
 * NAT traversal argument is ignored.
 */
#include "socket_factory.h"

#include <stdexcept>

#include "tcp_server_socket.h"
#include "tcp_socket.h"

namespace vela::network {

namespace {

void checkNoSsl(bool sslRequired)
{
    if (sslRequired)
        throw std::runtime_error("SSL sockets are not supported by this build");
}

} // namespace

std::unique_ptr<AbstractStreamServerSocket> SocketFactory::createStreamServerSocket(
    bool sslRequired, NatTraversalSupport /*natTraversalSupport*/)
{
    // Checked before anything is created: a request for SSL leaves by exception, and the caller
    // never receives an unencrypted socket instead.
    checkNoSsl(sslRequired);
    return std::make_unique<TcpServerSocket>();
}

std::unique_ptr<AbstractStreamSocket> SocketFactory::createStreamSocket(
    bool sslRequired, NatTraversalSupport /*natTraversalSupport*/)
{
    checkNoSsl(sslRequired);
    return std::make_unique<TcpSocket>();
}

} // namespace vela::network
