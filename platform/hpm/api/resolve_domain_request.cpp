/*
 * Carries one string, the domain name to resolve, in a single STUN attribute.
 */
#include "platform/hpm/api/resolve_domain_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ResolveDomainRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, domainNameAttribute, domainName);
}

bool ResolveDomainRequest::parseAttributes(const vela::stun::Message& message)
{
    ResolveDomainRequest parsed;
    // The name is required; a message without it is refused, and the name already held here stays.
    if (!readString(message, domainNameAttribute, &parsed.domainName))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ResolveDomainRequest::operator==(const ResolveDomainRequest& other) const
{
    return domainName == other.domainName;
}

} // namespace vela::hpm::api
