/*
 * Converts a connect request to and from STUN attributes. Parsing collects the fields in a
 * temporary, then checks the length of the session id, and only then replaces the object's
 * contents, so neither a failed read nor an overlong id changes the request fields.
 */
#include "platform/hpm/api/connect_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ConnectRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, destinationHostNameAttribute, destinationHostName);
    writeString(message, peerIdAttribute, originatingPeerId);
    writeString(message, connectSessionIdAttribute, connectSessionId);
    // The bit set goes out as a plain unsigned integer; bits outside ConnectionMethod are not
    // filtered here or when parsing.
    writeUint(message, connectionMethodsAttribute, connectionMethods);
    writeEndpoints(message, udpEndpointListAttribute, udpEndpointList);
    writeBool(message, ignoreSourceAddressAttribute, ignoreSourceAddress);
    writeInt(message, peerInfoAttribute, peerInfo);
}

bool ConnectRequest::parseAttributes(const vela::stun::Message& message)
{
    ConnectRequest parsed;
    // Reading stops at the first failure. The host name, peer id and session id use the required
    // readers; the others fall back to the values given here, which match the member initializers.
    if (!readString(message, destinationHostNameAttribute, &parsed.destinationHostName)
        || !readString(message, peerIdAttribute, &parsed.originatingPeerId)
        || !readString(message, connectSessionIdAttribute, &parsed.connectSessionId)
        || !readOptionalUint(message, connectionMethodsAttribute, 0, &parsed.connectionMethods)
        // Port 0: the mediator puts in the port the request came from.
        || !readOptionalEndpoints(
            message, udpEndpointListAttribute, &parsed.udpEndpointList, PortZero::allowed)
        || !readOptionalBool(message, ignoreSourceAddressAttribute, false, &parsed.ignoreSourceAddress)
        || !readOptionalInt(message, peerInfoAttribute, 0, &parsed.peerInfo))
    {
        return false;
    }
    // QByteArray::size() counts bytes, not characters. An id of 64 bytes passes, one of 65 fails.
    if (parsed.connectSessionId.size() > kMaxConnectSessionIdSize)
    {
        // The text is set on this object, not on parsed, which is discarded on return.
        setErrorText(QStringLiteral("Connect session id is %1 bytes long; at most %2 are accepted")
            .arg(parsed.connectSessionId.size()).arg(kMaxConnectSessionIdSize));
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ConnectRequest::operator==(const ConnectRequest& other) const
{
    return destinationHostName == other.destinationHostName
        && originatingPeerId == other.originatingPeerId
        && connectSessionId == other.connectSessionId
        && connectionMethods == other.connectionMethods
        && udpEndpointList == other.udpEndpointList
        && ignoreSourceAddress == other.ignoreSourceAddress
        && peerInfo == other.peerInfo;
}

} // namespace vela::hpm::api
