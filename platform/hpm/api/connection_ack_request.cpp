/*
 * Converts a server's connection acknowledgement to and from STUN attributes, replacing the
 * object's fields only when every read has succeeded.
 */
#include "platform/hpm/api/connection_ack_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ConnectionAckRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, connectSessionIdAttribute, connectSessionId);
    writeUint(message, connectionMethodsAttribute, connectionMethods);
    writeEndpoints(message, tcpEndpointListAttribute, tcpEndpointList);
    writeEndpoints(message, udpEndpointListAttribute, udpEndpointList);
    writeInt(message, peerInfoAttribute, peerInfo);
}

bool ConnectionAckRequest::parseAttributes(const vela::stun::Message& message)
{
    ConnectionAckRequest parsed;
    // The session id alone uses a required reader. An acknowledgement without methods or peer info
    // yields 0 for them.
    if (!readString(message, connectSessionIdAttribute, &parsed.connectSessionId)
        || !readOptionalUint(message, connectionMethodsAttribute, 0, &parsed.connectionMethods)
        || !readOptionalEndpoints(message, tcpEndpointListAttribute, &parsed.tcpEndpointList)
        || !readOptionalEndpoints(message, udpEndpointListAttribute, &parsed.udpEndpointList)
        || !readOptionalInt(message, peerInfoAttribute, 0, &parsed.peerInfo))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ConnectionAckRequest::operator==(const ConnectionAckRequest& other) const
{
    // Endpoint lists compare element by element, so the same endpoints in another order make two
    // requests unequal.
    return connectSessionId == other.connectSessionId
        && connectionMethods == other.connectionMethods
        && tcpEndpointList == other.tcpEndpointList
        && udpEndpointList == other.udpEndpointList
        && peerInfo == other.peerInfo;
}

} // namespace vela::hpm::api
