#pragma once

namespace vela::network {

/** The transport a message came over. The HTTP tunnel counts as TCP. */
enum class TransportProtocol: int
{
    udp = 0,
    tcp = 1,
};

inline const char* toString(TransportProtocol protocol)
{
    return protocol == TransportProtocol::udp ? "udp" : "tcp";
}

} // namespace vela::network
