/*
 * Gives attribute numbers readable names. attributeName() searches a constant table that pairs
 * each number with its text, and writes a number it does not find in hexadecimal. The table is
 * never modified, so concurrent lookups need no lock.
 */
#include "platform/hpm/api/attribute_types.h"

#include <array>
#include <utility>

namespace vela::hpm::api {

namespace {

// The size is written by hand and must grow with each new entry. An entry too many does not
// compile, but a size too large does: the spare elements would hold type 0 with a null name, and a
// lookup of 0 would then match one of them.
constexpr std::array<std::pair<int, const char*>, 37> kNames{{
    {resultCodeAttribute, "ResultCode"},
    {systemIdAttribute, "SystemId"},
    {serverIdAttribute, "ServerId"},
    {peerIdAttribute, "PeerId"},
    {connectSessionIdAttribute, "ConnectSessionId"},
    {connectionMethodsAttribute, "ConnectionMethods"},
    {hostNameAttribute, "HostName"},
    {destinationHostNameAttribute, "DestinationHostName"},
    {destinationHostFullNameAttribute, "DestinationHostFullName"},
    {domainNameAttribute, "DomainName"},
    {hostNameListAttribute, "HostNameList"},
    {peerInfoAttribute, "PeerInfo"},
    {ignoreSourceAddressAttribute, "IgnoreSourceAddress"},
    {natTraversalResultCodeAttribute, "NatTraversalResultCode"},
    {isClientBindIndicationAttribute, "IsClientBindIndication"},
    {keepAliveOptionsAttribute, "KeepAliveOptions"},
    {cloudConnectOptionsAttribute, "CloudConnectOptions"},
    {trafficRelayUrlAttribute, "TrafficRelayUrl"},
    {connectionStateAttribute, "ConnectionState"},
    {udpEndpointListAttribute, "UdpEndpointList"},
    {tcpEndpointListAttribute, "TcpEndpointList"},
    {publicEndpointListAttribute, "PublicEndpointList"},
    {tcpReverseEndpointListAttribute, "TcpReverseEndpointList"},
    {rendezvousConnectTimeoutAttribute, "RendezvousConnectTimeout"},
    {udpTunnelKeepAliveIntervalAttribute, "UdpTunnelKeepAliveInterval"},
    {udpTunnelKeepAliveRetriesAttribute, "UdpTunnelKeepAliveRetries"},
    {tunnelInactivityTimeoutAttribute, "TunnelInactivityTimeout"},
    {tcpReverseRetryMaxCountAttribute, "TcpReverseRetryMaxCount"},
    {tcpReverseRetryInitialDelayAttribute, "TcpReverseRetryInitialDelay"},
    {tcpReverseRetryDelayMultiplierAttribute, "TcpReverseRetryDelayMultiplier"},
    {tcpReverseRetryMaxDelayAttribute, "TcpReverseRetryMaxDelay"},
    {tcpReverseHttpSendTimeoutAttribute, "TcpReverseHttpSendTimeout"},
    {tcpReverseHttpReadTimeoutAttribute, "TcpReverseHttpReadTimeout"},
    {tcpReverseHttpBodyTimeoutAttribute, "TcpReverseHttpBodyTimeout"},
    {udpHolePunchingStartDelayAttribute, "UdpHolePunchingStartDelay"},
    {trafficRelayingStartDelayAttribute, "TrafficRelayingStartDelay"},
    {directTcpConnectStartDelayAttribute, "DirectTcpConnectStartDelay"},
}};

} // namespace

QString attributeName(int type)
{
    // A linear search in which the first match wins, so the order of entries does not matter as
    // long as their numbers differ.
    for (const auto& [value, name]: kNames)
    {
        if (value == type)
            return QString::fromLatin1(name);
    }
    // Four is a minimum width, filled with zeros: 255 gives "0x00ff", and 0x12345 keeps all five
    // digits.
    return QStringLiteral("0x%1").arg(type, 4, 16, QLatin1Char('0'));
}

} // namespace vela::hpm::api
