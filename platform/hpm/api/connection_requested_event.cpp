/*
 * Converts the indication between its fields and STUN attributes. Writing adds the fields to the
 * message one after another. Reading fills a temporary object and moves it into this one after the
 * whole chain of reads has succeeded, so a refused message leaves the existing fields as they
 * were.
 */
#include "platform/hpm/api/connection_requested_event.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ConnectionRequestedEvent::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, connectSessionIdAttribute, connectSessionId);
    writeString(message, peerIdAttribute, originatingPeerId);
    writeEndpoints(message, udpEndpointListAttribute, udpEndpointList);
    writeEndpoints(message, tcpReverseEndpointListAttribute, tcpReverseEndpointList);
    writeUint(message, connectionMethodsAttribute, connectionMethods);
    params.serializeAttributes(message);
    writeInt(message, peerInfoAttribute, peerInfo);
    writeBool(message, isClientBindIndicationAttribute, isClientBindIndication);
}

bool ConnectionRequestedEvent::parseAttributes(const vela::stun::Message& message)
{
    ConnectionRequestedEvent parsed;
    // The chain stops at the first read that fails. The peer id is the one field read with a
    // non-optional reader; the method bits, the peer info and the bind flag pass 0, 0 and false as
    // their fallbacks.
    if (!readOptionalString(message, connectSessionIdAttribute, &parsed.connectSessionId)
        || !readString(message, peerIdAttribute, &parsed.originatingPeerId)
        || !readOptionalEndpoints(message, udpEndpointListAttribute, &parsed.udpEndpointList)
        || !readOptionalEndpoints(message, tcpReverseEndpointListAttribute, &parsed.tcpReverseEndpointList)
        || !readOptionalUint(message, connectionMethodsAttribute, 0, &parsed.connectionMethods)
        || !parseParams(message, &parsed.params)
        || !readOptionalInt(message, peerInfoAttribute, 0, &parsed.peerInfo)
        || !readOptionalBool(message, isClientBindIndicationAttribute, false, &parsed.isClientBindIndication))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ConnectionRequestedEvent::operator==(const ConnectionRequestedEvent& other) const
{
    return connectSessionId == other.connectSessionId
        && originatingPeerId == other.originatingPeerId
        && udpEndpointList == other.udpEndpointList
        && tcpReverseEndpointList == other.tcpReverseEndpointList
        && connectionMethods == other.connectionMethods
        && params == other.params
        && peerInfo == other.peerInfo
        && isClientBindIndication == other.isClientBindIndication;
}

// `out` belongs to the temporary in parseAttributes() and is gone once that returns, so its error
// text is copied to this object first. Without the copy the caller could not see why the
// parameters were refused.
bool ConnectionRequestedEvent::parseParams(const vela::stun::Message& message, ConnectionParameters* out)
{
    if (out->parseAttributes(message))
        return true;
    setErrorText(out->errorText());
    return false;
}

} // namespace vela::hpm::api
