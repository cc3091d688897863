/*
 * Clears the old error text before reading the fields, and builds a request message from the
 * record's method, which serialize() then fills.
 */
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

bool StunRequestData::parse(const vela::stun::Message& message)
{
    clearErrorText();
    return parseAttributes(message);
}

vela::stun::Message StunRequestData::toMessage() const
{
    vela::stun::Message message(vela::stun::Header(vela::stun::MessageClass::request, m_method));
    serialize(&message);
    return message;
}

} // namespace vela::hpm::api
