/*
 * Carries the host name to and from its STUN attribute; parsing fills a temporary and assigns it
 * only after the read succeeds, so a failed parse keeps the host name held before.
 */
#include "platform/hpm/api/resolve_peer_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ResolvePeerRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, hostNameAttribute, hostName);
}

bool ResolvePeerRequest::parseAttributes(const vela::stun::Message& message)
{
    ResolvePeerRequest parsed;
    if (!readString(message, hostNameAttribute, &parsed.hostName))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ResolvePeerRequest::operator==(const ResolvePeerRequest& other) const
{
    return hostName == other.hostName;
}

} // namespace vela::hpm::api
