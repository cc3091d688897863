/*
 * Handles an acknowledgement without fields: serializing adds no attribute, parsing accepts the
 * message unread, and comparison is true for any two instances.
 */
#include "platform/hpm/api/tunnel_connection_chosen_response.h"

namespace vela::hpm::api {

void TunnelConnectionChosenResponse::serializeAttributes(vela::stun::Message* /*message*/) const
{
}

bool TunnelConnectionChosenResponse::parseAttributes(const vela::stun::Message& /*message*/)
{
    return true;
}

bool TunnelConnectionChosenResponse::operator==(const TunnelConnectionChosenResponse& /*other*/) const
{
    return true;
}

} // namespace vela::hpm::api
