/*
 * Drops the previous error text, then lets the record read its attributes.
 */
#include "platform/hpm/api/stun_response_data.h"

namespace vela::hpm::api {

bool StunResponseData::parse(const vela::stun::Message& message)
{
    clearErrorText();
    return parseAttributes(message);
}

} // namespace vela::hpm::api
