#pragma once

#include <type_traits>

#include "platform/stun/attrs/int_attribute.h"
#include "platform/stun/extension/extension_attribute_type.h"

namespace vela::stun::extension::attrs {

/** The mediator's result code (32-bit integer) carried in every response it sends. */
class ResultCode: public vela::stun::attrs::IntAttribute
{
public:
    static constexpr int kType = ExtensionAttributeType::resultCode;

    explicit ResultCode(std::int32_t value = 0): IntAttribute(kType, value) {}

    /** From any enumeration whose values are the result codes (e.g. api::ResultCode). */
    template<typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
    explicit ResultCode(Enum value): ResultCode(static_cast<std::int32_t>(value)) {}

    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override
    {
        return std::make_unique<ResultCode>(*this);
    }

    template<typename Enum>
    Enum get() const { return static_cast<Enum>(value()); }
};

} // namespace vela::stun::extension::attrs
