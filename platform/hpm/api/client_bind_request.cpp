/*
 * Converts a clientBind request to and from STUN message attributes. Parsing fills a temporary and
 * moves it into the object once both reads have succeeded, so a failed parse leaves the earlier
 * field values in place.
 */
#include "platform/hpm/api/client_bind_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ClientBindRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, peerIdAttribute, originatingPeerId);
    writeEndpoints(message, tcpReverseEndpointListAttribute, tcpReverseEndpoints);
}

bool ClientBindRequest::parseAttributes(const vela::stun::Message& message)
{
    ClientBindRequest parsed;
    // Only the endpoint list goes through an optional reader; a failure on the peer id skips it.
    if (!readString(message, peerIdAttribute, &parsed.originatingPeerId)
        || !readOptionalEndpoints(message, tcpReverseEndpointListAttribute, &parsed.tcpReverseEndpoints))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ClientBindRequest::operator==(const ClientBindRequest& other) const
{
    return originatingPeerId == other.originatingPeerId
        && tcpReverseEndpoints == other.tcpReverseEndpoints;
}

} // namespace vela::hpm::api
