/*
 * Converts the clientBind answer to and from STUN attributes, committing parsed data only on
 * success.
 */
#include "platform/hpm/api/client_bind_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ClientBindResponse::serializeAttributes(vela::stun::Message* message) const
{
    // Unset options write no attribute at all, which the optional reader in parseAttributes
    // accepts, so an answer without them still parses.
    if (keepAliveOptions)
        writeKeepAliveOptions(message, keepAliveOptionsAttribute, *keepAliveOptions);
}

bool ClientBindResponse::parseAttributes(const vela::stun::Message& message)
{
    ClientBindResponse parsed;
    if (!readOptionalKeepAliveOptions(message, keepAliveOptionsAttribute, &parsed.keepAliveOptions))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ClientBindResponse::operator==(const ClientBindResponse& other) const
{
    return keepAliveOptions == other.keepAliveOptions;
}

} // namespace vela::hpm::api
