/*
 * Handles a request without fields: nothing is written, parsing succeeds without looking at the
 * message, and any two instances compare equal.
 */
#include "platform/hpm/api/tunnel_connection_chosen_request.h"

namespace vela::hpm::api {

void TunnelConnectionChosenRequest::serializeAttributes(vela::stun::Message* /*message*/) const
{
}

bool TunnelConnectionChosenRequest::parseAttributes(const vela::stun::Message& /*message*/)
{
    return true;
}

bool TunnelConnectionChosenRequest::operator==(const TunnelConnectionChosenRequest& /*other*/) const
{
    return true;
}

} // namespace vela::hpm::api
