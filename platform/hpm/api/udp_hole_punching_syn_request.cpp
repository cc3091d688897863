/*
 * Handles a SYN without fields: the message is left as it is, parsing succeeds unconditionally,
 * and two instances are always equal.
 */
#include "platform/hpm/api/udp_hole_punching_syn_request.h"

namespace vela::hpm::api {

void UdpHolePunchingSynRequest::serializeAttributes(vela::stun::Message* /*message*/) const
{
}

bool UdpHolePunchingSynRequest::parseAttributes(const vela::stun::Message& /*message*/)
{
    return true;
}

bool UdpHolePunchingSynRequest::operator==(const UdpHolePunchingSynRequest& /*other*/) const
{
    return true;
}

} // namespace vela::hpm::api
