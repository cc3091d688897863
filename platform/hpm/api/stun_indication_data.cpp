/*
 * Parses an indication record after clearing the old error text, and builds its message by making
 * the header first and then adding the fields.
 */
#include "platform/hpm/api/stun_indication_data.h"

namespace vela::hpm::api {

bool StunIndicationData::parse(const vela::stun::Message& message)
{
    clearErrorText();
    return parseAttributes(message);
}

vela::stun::Message StunIndicationData::toMessage() const
{
    vela::stun::Message message(vela::stun::Header(vela::stun::MessageClass::indication, m_method));
    serialize(&message);
    return message;
}

} // namespace vela::hpm::api
