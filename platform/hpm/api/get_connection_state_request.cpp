/*
 * Implements a request that consists of its method alone: nothing is written, any message parses,
 * and two instances always compare equal.
 */
#include "platform/hpm/api/get_connection_state_request.h"

namespace vela::hpm::api {

void GetConnectionStateRequest::serializeAttributes(vela::stun::Message* /*message*/) const
{
}

bool GetConnectionStateRequest::parseAttributes(const vela::stun::Message& /*message*/)
{
    return true;
}

bool GetConnectionStateRequest::operator==(const GetConnectionStateRequest& /*other*/) const
{
    return true;
}

} // namespace vela::hpm::api
