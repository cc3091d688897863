/*
 * Carries the endpoint list and the connection method bits as two attributes, both optional on
 * reading, so an answer with neither parses to an empty list and 0.
 */
#include "platform/hpm/api/resolve_peer_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ResolvePeerResponse::serializeAttributes(vela::stun::Message* message) const
{
    writeEndpoints(message, publicEndpointListAttribute, endpoints);
    writeUint(message, connectionMethodsAttribute, connectionMethods);
}

bool ResolvePeerResponse::parseAttributes(const vela::stun::Message& message)
{
    ResolvePeerResponse parsed;
    // The readers run on this object, not on the temporary, so that a failure leaves its error
    // text here.
    if (!readOptionalEndpoints(message, publicEndpointListAttribute, &parsed.endpoints)
        || !readOptionalUint(message, connectionMethodsAttribute, 0, &parsed.connectionMethods))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ResolvePeerResponse::operator==(const ResolvePeerResponse& other) const
{
    return endpoints == other.endpoints
        && connectionMethods == other.connectionMethods;
}

} // namespace vela::hpm::api
