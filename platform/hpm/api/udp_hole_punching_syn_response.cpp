/*
 * Carries the session id as a required attribute, so an answer without it fails to parse.
 */
#include "platform/hpm/api/udp_hole_punching_syn_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void UdpHolePunchingSynResponse::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, connectSessionIdAttribute, connectSessionId);
}

bool UdpHolePunchingSynResponse::parseAttributes(const vela::stun::Message& message)
{
    // Reading into a temporary keeps the old session id on failure; on success the assignment
    // replaces the whole record, its error text included.
    UdpHolePunchingSynResponse parsed;
    if (!readString(message, connectSessionIdAttribute, &parsed.connectSessionId))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool UdpHolePunchingSynResponse::operator==(const UdpHolePunchingSynResponse& other) const
{
    return connectSessionId == other.connectSessionId;
}

} // namespace vela::hpm::api
