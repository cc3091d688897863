#include "platform/hpm/api/connection_parameters.h"

#include "platform/hpm/api/attribute_types.h"
#include "platform/stun/message.h"

namespace vela::hpm::api {

void ConnectionParameters::serializeAttributes(vela::stun::Message* message) const
{
    // Every connect answer and connectionRequested carries the same parameters (the settings'):
    // each thread keeps them encoded, and a message takes them as one shared block.
    struct Encoded
    {
        ConnectionParameters parameters;
        std::shared_ptr<const vela::stun::attrs::AttributeBlock::Contents> block;
    };
    thread_local Encoded encoded;
    if (!encoded.block || !(encoded.parameters == *this))
    {
        vela::stun::Message attributes;
        writeAttributes(&attributes);
        encoded.block = vela::stun::attrs::AttributeBlock::share(std::move(attributes));
        encoded.parameters = *this;
    }
    message->newAttribute<vela::stun::attrs::AttributeBlock>(encoded.block);
}

void ConnectionParameters::writeAttributes(vela::stun::Message* message) const
{
    writeDuration(message, rendezvousConnectTimeoutAttribute, rendezvousConnectTimeout);
    writeDuration(message, udpTunnelKeepAliveIntervalAttribute, udpTunnelKeepAliveInterval);
    writeInt(message, udpTunnelKeepAliveRetriesAttribute, udpTunnelKeepAliveRetries);
    writeDuration(message, tunnelInactivityTimeoutAttribute, tunnelInactivityTimeout);
    writeUint(message, tcpReverseRetryMaxCountAttribute, tcpReverseRetryPolicy.maxRetryCount);
    writeDuration(message, tcpReverseRetryInitialDelayAttribute, tcpReverseRetryPolicy.initialDelay);
    writeUint(message, tcpReverseRetryDelayMultiplierAttribute,
        tcpReverseRetryPolicy.delayMultiplier);
    writeDuration(message, tcpReverseRetryMaxDelayAttribute, tcpReverseRetryPolicy.maxDelay);
    writeDuration(message, tcpReverseHttpSendTimeoutAttribute, tcpReverseHttpTimeouts.sendTimeout);
    writeDuration(message, tcpReverseHttpReadTimeoutAttribute, tcpReverseHttpTimeouts.readTimeout);
    writeDuration(message, tcpReverseHttpBodyTimeoutAttribute, tcpReverseHttpTimeouts.bodyTimeout);
    writeDuration(message, udpHolePunchingStartDelayAttribute, udpHolePunchingStartDelay);
    writeDuration(message, trafficRelayingStartDelayAttribute, trafficRelayingStartDelay);
    writeDuration(message, directTcpConnectStartDelayAttribute, directTcpConnectStartDelay);
}

bool ConnectionParameters::parseAttributes(const vela::stun::Message& message)
{
    // Every field is optional: a peer that sends fewer parameters gets the defaults.
    const ConnectionParameters defaults;
    // Results are gathered here so that a failure halfway through the chain cannot leave this
    // object with a mix of old and new parameters.
    ConnectionParameters parsed;
    // The && chain stops at the first attribute that fails, so the later ones are not read. An
    // absent attribute takes its value from defaults, not from what this object held before: if
    // tunnelInactivityTimeout was changed earlier and the message omits it, parsing sets it back
    // to the default.
    const bool ok =
        readOptionalDuration(message, rendezvousConnectTimeoutAttribute,
            defaults.rendezvousConnectTimeout, &parsed.rendezvousConnectTimeout)
        && readOptionalDuration(message, udpTunnelKeepAliveIntervalAttribute,
            defaults.udpTunnelKeepAliveInterval, &parsed.udpTunnelKeepAliveInterval)
        && readOptionalInt(message, udpTunnelKeepAliveRetriesAttribute,
            defaults.udpTunnelKeepAliveRetries, &parsed.udpTunnelKeepAliveRetries)
        && readOptionalDuration(message, tunnelInactivityTimeoutAttribute,
            defaults.tunnelInactivityTimeout, &parsed.tunnelInactivityTimeout)
        && readOptionalUint(message, tcpReverseRetryMaxCountAttribute,
            defaults.tcpReverseRetryPolicy.maxRetryCount,
            &parsed.tcpReverseRetryPolicy.maxRetryCount)
        && readOptionalDuration(message, tcpReverseRetryInitialDelayAttribute,
            defaults.tcpReverseRetryPolicy.initialDelay,
            &parsed.tcpReverseRetryPolicy.initialDelay)
        && readOptionalUint(message, tcpReverseRetryDelayMultiplierAttribute,
            defaults.tcpReverseRetryPolicy.delayMultiplier,
            &parsed.tcpReverseRetryPolicy.delayMultiplier)
        && readOptionalDuration(message, tcpReverseRetryMaxDelayAttribute,
            defaults.tcpReverseRetryPolicy.maxDelay, &parsed.tcpReverseRetryPolicy.maxDelay)
        && readOptionalDuration(message, tcpReverseHttpSendTimeoutAttribute,
            defaults.tcpReverseHttpTimeouts.sendTimeout,
            &parsed.tcpReverseHttpTimeouts.sendTimeout)
        && readOptionalDuration(message, tcpReverseHttpReadTimeoutAttribute,
            defaults.tcpReverseHttpTimeouts.readTimeout,
            &parsed.tcpReverseHttpTimeouts.readTimeout)
        && readOptionalDuration(message, tcpReverseHttpBodyTimeoutAttribute,
            defaults.tcpReverseHttpTimeouts.bodyTimeout,
            &parsed.tcpReverseHttpTimeouts.bodyTimeout)
        && readOptionalDuration(message, udpHolePunchingStartDelayAttribute,
            defaults.udpHolePunchingStartDelay, &parsed.udpHolePunchingStartDelay)
        && readOptionalDuration(message, trafficRelayingStartDelayAttribute,
            defaults.trafficRelayingStartDelay, &parsed.trafficRelayingStartDelay)
        && readOptionalDuration(message, directTcpConnectStartDelayAttribute,
            defaults.directTcpConnectStartDelay, &parsed.directTcpConnectStartDelay);
    if (!ok)
        return false; //< the error text names the attribute

    // Copying field by field touches only the parameters and leaves any other state of the object
    // as it is. A field that is read above but not copied here would silently keep its old value.
    rendezvousConnectTimeout = parsed.rendezvousConnectTimeout;
    udpTunnelKeepAliveInterval = parsed.udpTunnelKeepAliveInterval;
    udpTunnelKeepAliveRetries = parsed.udpTunnelKeepAliveRetries;
    tunnelInactivityTimeout = parsed.tunnelInactivityTimeout;
    // The nested structures are copied whole, which covers the four retry values and three
    // timeouts read separately above.
    tcpReverseRetryPolicy = parsed.tcpReverseRetryPolicy;
    tcpReverseHttpTimeouts = parsed.tcpReverseHttpTimeouts;
    udpHolePunchingStartDelay = parsed.udpHolePunchingStartDelay;
    trafficRelayingStartDelay = parsed.trafficRelayingStartDelay;
    directTcpConnectStartDelay = parsed.directTcpConnectStartDelay;
    return true;
}

bool ConnectionParameters::operator==(const ConnectionParameters& other) const
{
    // Compares the same parameters that are sent, with the two nested structures relying on their
    // own operator==. ConnectResponse uses this for its params field, so a parameter left out here
    // would also go unnoticed when two answers are compared.
    return rendezvousConnectTimeout == other.rendezvousConnectTimeout
        && udpTunnelKeepAliveInterval == other.udpTunnelKeepAliveInterval
        && udpTunnelKeepAliveRetries == other.udpTunnelKeepAliveRetries
        && tunnelInactivityTimeout == other.tunnelInactivityTimeout
        && tcpReverseRetryPolicy == other.tcpReverseRetryPolicy
        && tcpReverseHttpTimeouts == other.tcpReverseHttpTimeouts
        && udpHolePunchingStartDelay == other.udpHolePunchingStartDelay
        && trafficRelayingStartDelay == other.trafficRelayingStartDelay
        && directTcpConnectStartDelay == other.directTcpConnectStartDelay;
}

} // namespace vela::hpm::api
