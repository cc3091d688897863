#pragma once

#include <QtCore/QString>

#include "platform/stun/extension/extension_attribute_type.h"

namespace vela::hpm::api {

/**
 * Every vendor attribute of the mediator protocol. All lie in the comprehension-optional range;
 * 0xE000, 0xE001, 0xE002 and 0xE202 are fixed by the protocol, the others are ours. Keep this the
 * only table of numbers; attributeName() must name each of them.
 *
 * | type   | name                      | value                                        |
 * |--------|---------------------------|----------------------------------------------|
 * | 0xE000 | ResultCode                | int32, api::ResultCode                       |
 * | 0xE001 | SystemId                  | bytes                                        |
 * | 0xE002 | ServerId                  | bytes                                        |
 * | 0xE003 | PeerId                    | bytes (originatingPeerId)                    |
 * | 0xE004 | ConnectSessionId          | bytes                                        |
 * | 0xE005 | ConnectionMethods         | uint32 bit set                               |
 * | 0xE006 | HostName                  | bytes                                        |
 * | 0xE007 | DestinationHostName       | bytes                                        |
 * | 0xE008 | DestinationHostFullName   | bytes                                        |
 * | 0xE009 | DomainName                | bytes                                        |
 * | 0xE00A | HostNameList              | list of (uint16 length, bytes)               |
 * | 0xE00B | PeerInfo                  | int32                                        |
 * | 0xE00C | IgnoreSourceAddress       | int32 0/1                                    |
 * | 0xE00D | NatTraversalResultCode    | int32, api::NatTraversalResultCode           |
 * | 0xE00E | IsClientBindIndication    | int32 0/1                                    |
 * | 0xE00F | KeepAliveOptions          | text "{ time, interval, probes }"            |
 * | 0xE010 | CloudConnectOptions       | uint32 bit set                               |
 * | 0xE011 | TrafficRelayUrl           | bytes                                        |
 * | 0xE012 | ConnectionState           | int32                                        |
 * | 0xE200 | UdpEndpointList           | endpoint list text                           |
 * | 0xE201 | TcpEndpointList           | endpoint list text                           |
 * | 0xE202 | PublicEndpointList        | endpoint list text                           |
 * | 0xE203 | TcpReverseEndpointList    | endpoint list text                           |
 * | 0xE300 | RendezvousConnectTimeout  | int64 ms                                     |
 * | 0xE301 | UdpTunnelKeepAliveInterval| int64 ms                                     |
 * | 0xE302 | UdpTunnelKeepAliveRetries | int32                                        |
 * | 0xE303 | TunnelInactivityTimeout   | int64 s                                      |
 * | 0xE304 | TcpReverseRetryMaxCount   | uint32                                       |
 * | 0xE305 | TcpReverseRetryInitialDelay | int64 ms                                   |
 * | 0xE306 | TcpReverseRetryDelayMultiplier | uint32                                  |
 * | 0xE307 | TcpReverseRetryMaxDelay   | int64 ms                                     |
 * | 0xE308 | TcpReverseHttpSendTimeout | int64 ms                                     |
 * | 0xE309 | TcpReverseHttpReadTimeout | int64 ms                                     |
 * | 0xE30A | TcpReverseHttpBodyTimeout | int64 ms                                     |
 * | 0xE30B | UdpHolePunchingStartDelay | int64 ms                                     |
 * | 0xE30C | TrafficRelayingStartDelay | int64 ms                                     |
 * | 0xE30D | DirectTcpConnectStartDelay| int64 ms                                     |
 *
 * An endpoint list is the text of its endpoints "host:port" ("[v6]:port") joined with ",".
 */
enum AttributeType: int
{
    resultCodeAttribute = vela::stun::extension::attrs::resultCode,
    systemIdAttribute = vela::stun::extension::attrs::systemId,
    serverIdAttribute = vela::stun::extension::attrs::serverId,
    peerIdAttribute = 0xE003,
    connectSessionIdAttribute = 0xE004,
    connectionMethodsAttribute = 0xE005,
    hostNameAttribute = 0xE006,
    destinationHostNameAttribute = 0xE007,
    destinationHostFullNameAttribute = 0xE008,
    domainNameAttribute = 0xE009,
    hostNameListAttribute = 0xE00A,
    peerInfoAttribute = 0xE00B,
    ignoreSourceAddressAttribute = 0xE00C,
    natTraversalResultCodeAttribute = 0xE00D,
    isClientBindIndicationAttribute = 0xE00E,
    keepAliveOptionsAttribute = 0xE00F,
    cloudConnectOptionsAttribute = 0xE010,
    trafficRelayUrlAttribute = 0xE011,
    connectionStateAttribute = 0xE012,

    udpEndpointListAttribute = 0xE200,
    tcpEndpointListAttribute = 0xE201,
    publicEndpointListAttribute = vela::stun::extension::attrs::publicEndpointList,
    tcpReverseEndpointListAttribute = 0xE203,

    rendezvousConnectTimeoutAttribute = 0xE300,
    udpTunnelKeepAliveIntervalAttribute = 0xE301,
    udpTunnelKeepAliveRetriesAttribute = 0xE302,
    tunnelInactivityTimeoutAttribute = 0xE303,
    tcpReverseRetryMaxCountAttribute = 0xE304,
    tcpReverseRetryInitialDelayAttribute = 0xE305,
    tcpReverseRetryDelayMultiplierAttribute = 0xE306,
    tcpReverseRetryMaxDelayAttribute = 0xE307,
    tcpReverseHttpSendTimeoutAttribute = 0xE308,
    tcpReverseHttpReadTimeoutAttribute = 0xE309,
    tcpReverseHttpBodyTimeoutAttribute = 0xE30A,
    udpHolePunchingStartDelayAttribute = 0xE30B,
    trafficRelayingStartDelayAttribute = 0xE30C,
    directTcpConnectStartDelayAttribute = 0xE30D,
};

/** The name of the table ("ConnectSessionId"), or the type in hex ("0xe0ff") for others. */
QString attributeName(int type);

} // namespace vela::hpm::api
