#pragma once

#include "platform/stun/attrs/unknown.h"

namespace vela::stun::extension::attrs {

/** A vendor attribute whose value is a byte string (read with getString()). */
class BaseStringAttribute: public vela::stun::attrs::Unknown
{
public:
    BaseStringAttribute(int type, QByteArray value): Unknown(type, std::move(value)) {}

    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override
    {
        return std::make_unique<BaseStringAttribute>(*this);
    }
};

} // namespace vela::stun::extension::attrs
