#pragma once

#include "platform/hpm/api/stun_message_attributes_data.h"

namespace vela::hpm::api {

/** A record sent as an indication (class 1) of its method. */
class StunIndicationData: public StunMessageAttributesData
{
public:
    explicit StunIndicationData(int method): m_method(method) {}

    int method() const { return m_method; }

    /** Writes the fields into `message` (its header is left as it is). */
    void serialize(vela::stun::Message* message) const { serializeAttributes(message); }
    /** Reads the fields; false with errorText() when an attribute is missing or malformed. */
    bool parse(const vela::stun::Message& message);

    /** An indication of this record's method with a new transaction id, carrying the fields. */
    vela::stun::Message toMessage() const;

private:
    int m_method = 0; //< STUN method of the record
};

} // namespace vela::hpm::api
