#pragma once

#include "platform/hpm/api/stun_message_parse_helper.h"
#include "platform/stun/message.h"

namespace vela::hpm::api {

/** A record whose fields travel as attributes of a STUN message. */
class StunMessageAttributesData: public StunMessageParseHelper
{
public:
    StunMessageAttributesData() = default;
    StunMessageAttributesData(const StunMessageAttributesData&) = default;
    StunMessageAttributesData& operator=(const StunMessageAttributesData&) = default;
    StunMessageAttributesData(StunMessageAttributesData&&) = default;
    StunMessageAttributesData& operator=(StunMessageAttributesData&&) = default;
    virtual ~StunMessageAttributesData() = default;

    /** Writes the fields as attributes into `message`. */
    virtual void serializeAttributes(vela::stun::Message* message) const = 0;

    /**
     * Reads every field from `message`; false, with errorText() naming the attribute, when one
     * is missing or malformed.
     */
    virtual bool parseAttributes(const vela::stun::Message& message) = 0;
};

} // namespace vela::hpm::api
