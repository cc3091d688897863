/*
 * Carries the resolved host names as one string-list attribute, in the order they are stored.
 */
#include "platform/hpm/api/resolve_domain_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ResolveDomainResponse::serializeAttributes(vela::stun::Message* message) const
{
    writeStringList(message, hostNameListAttribute, hostNames);
}

bool ResolveDomainResponse::parseAttributes(const vela::stun::Message& message)
{
    ResolveDomainResponse parsed;
    if (!readStringList(message, hostNameListAttribute, &parsed.hostNames))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

// Vector comparison, so the same names in a different order count as different answers.
bool ResolveDomainResponse::operator==(const ResolveDomainResponse& other) const
{
    return hostNames == other.hostNames;
}

} // namespace vela::hpm::api
