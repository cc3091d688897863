#pragma once

#include <chrono>

#include "platform/hpm/api/stun_message_attributes_data.h"
#include "platform/socket/retry_policy.h"

namespace vela::hpm::api {

/**
 * Timing advice the mediator gives both peers of a connection. It travels inside ConnectResponse
 * and ConnectionRequestedEvent, its fields written as attributes of the same message. Every
 * attribute is optional when parsed: a missing one leaves the field at its default.
 */
class ConnectionParameters: public StunMessageAttributesData
{
public:
    /** Time-outs of the HTTP exchange over a reverse TCP connection. */
    struct HttpTimeouts
    {
        std::chrono::milliseconds sendTimeout{3000}; //< sending the request
        std::chrono::milliseconds readTimeout{3000}; //< waiting for the response head
        std::chrono::milliseconds bodyTimeout{0}; //< reading the body; 0 = no limit

        bool operator==(const HttpTimeouts& other) const
        {
            return sendTimeout == other.sendTimeout && readTimeout == other.readTimeout
                && bodyTimeout == other.bodyTimeout;
        }
        bool operator!=(const HttpTimeouts& other) const { return !(*this == other); }
    };

    static constexpr std::chrono::milliseconds kDefaultRendezvousConnectTimeout{15000};
    static constexpr std::chrono::milliseconds kDefaultUdpTunnelKeepAliveInterval{15000};
    static constexpr int kDefaultUdpTunnelKeepAliveRetries = 3;
    static constexpr std::chrono::seconds kDefaultTunnelInactivityTimeout{480};
    static constexpr std::chrono::milliseconds kDefaultUdpHolePunchingStartDelay{0};
    static constexpr std::chrono::milliseconds kDefaultTrafficRelayingStartDelay{2000};
    static constexpr std::chrono::milliseconds kDefaultDirectTcpConnectStartDelay{0};

    /** How long the UDT rendezvous may take. */
    std::chrono::milliseconds rendezvousConnectTimeout = kDefaultRendezvousConnectTimeout;
    /** Keep-alive period of a UDP tunnel. */
    std::chrono::milliseconds udpTunnelKeepAliveInterval = kDefaultUdpTunnelKeepAliveInterval;
    /** Unanswered keep-alives before a UDP tunnel is considered dead. */
    int udpTunnelKeepAliveRetries = kDefaultUdpTunnelKeepAliveRetries;
    /** An idle tunnel is closed after this. */
    std::chrono::seconds tunnelInactivityTimeout = kDefaultTunnelInactivityTimeout;
    /** Retries of a reverse TCP connection. */
    vela::network::RetryPolicy tcpReverseRetryPolicy;
    /** HTTP time-outs over a reverse TCP connection. */
    HttpTimeouts tcpReverseHttpTimeouts;
    /** Delay before UDP hole punching starts. */
    std::chrono::milliseconds udpHolePunchingStartDelay = kDefaultUdpHolePunchingStartDelay;
    /** Delay before the traffic relay is tried. */
    std::chrono::milliseconds trafficRelayingStartDelay = kDefaultTrafficRelayingStartDelay;
    /** Delay before a direct TCP connection is tried. */
    std::chrono::milliseconds directTcpConnectStartDelay = kDefaultDirectTcpConnectStartDelay;

    ConnectionParameters() = default;
    ConnectionParameters(const ConnectionParameters&) = default;
    ConnectionParameters& operator=(const ConnectionParameters&) = default;
    ConnectionParameters(ConnectionParameters&&) = default;
    ConnectionParameters& operator=(ConnectionParameters&&) = default;

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    /** Field-wise equality of the nine fields. */
    bool operator==(const ConnectionParameters& other) const;
    bool operator!=(const ConnectionParameters& other) const { return !(*this == other); }

private:
    /** The fourteen attributes, one by one (serializeAttributes shares them as one block). */
    void writeAttributes(vela::stun::Message* message) const;
};

} // namespace vela::hpm::api
