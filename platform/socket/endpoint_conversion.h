#pragma once

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "socket_address.h"

namespace vela::network::detail {

/** An asio endpoint from an address; false when the host is not an IP address. */
template<typename Endpoint>
bool toEndpoint(const SocketAddress& address, Endpoint* endpoint)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!address.toSockaddr(&storage, &length))
        return false;
    std::memcpy(endpoint->data(), &storage, length);
    endpoint->resize(length);
    return true;
}

template<typename Endpoint>
SocketAddress fromEndpoint(const Endpoint& endpoint)
{
    return SocketAddress::fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

} // namespace vela::network::detail
