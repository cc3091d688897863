#pragma once

#include <memory>

#include "abstract_stream_server_socket.h"
#include "abstract_stream_socket.h"
#include "nat_traversal_support.h"

namespace vela::network {

/**
 * Creates the sockets of the process.
 *
 * SSL: this build has no TLS sockets. Asking for one (sslRequired = true) throws
 * std::runtime_error("SSL sockets are not supported by this build") instead of quietly giving a
 * plain socket. NAT traversal support is accepted and gives a plain TCP socket.
 */
class SocketFactory
{
public:
    static std::unique_ptr<AbstractStreamServerSocket> createStreamServerSocket(
        bool sslRequired = false,
        NatTraversalSupport natTraversalSupport = NatTraversalSupport::disabled);

    static std::unique_ptr<AbstractStreamSocket> createStreamSocket(
        bool sslRequired = false,
        NatTraversalSupport natTraversalSupport = NatTraversalSupport::disabled);
};

} // namespace vela::network
