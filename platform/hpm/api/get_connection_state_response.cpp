/*
 * Moves a single state value through one integer STUN attribute.
 */
#include "platform/hpm/api/get_connection_state_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void GetConnectionStateResponse::serializeAttributes(vela::stun::Message* message) const
{
    writeInt(message, connectionStateAttribute, static_cast<std::int32_t>(state));
}

bool GetConnectionStateResponse::parseAttributes(const vela::stun::Message& message)
{
    GetConnectionStateResponse parsed;
    std::int32_t state = 0;
    // The state has no fallback: a message without it is refused, and this object keeps its old
    // state.
    if (!readInt(message, connectionStateAttribute, &state))
    {
        return false;
    }
    // Values other than 0 and 1 are kept unchecked, so they equal neither enumerator.
    parsed.state = static_cast<State>(state);
    *this = std::move(parsed);
    return true;
}

bool GetConnectionStateResponse::operator==(const GetConnectionStateResponse& other) const
{
    return state == other.state;
}

} // namespace vela::hpm::api
