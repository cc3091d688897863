/*
 * Binds a byte string value to the serverId attribute type.
 */
#pragma once

#include "platform/stun/extension/base_string_attribute.h"
#include "platform/stun/extension/extension_attribute_type.h"

namespace vela::stun::extension::attrs {

/** A server's id within its cloud system. */
class ServerId: public BaseStringAttribute
{
public:
    static constexpr int kType = ExtensionAttributeType::serverId;

    explicit ServerId(QByteArray value = QByteArray()): BaseStringAttribute(kType, std::move(value)) {}

    // Overridden so that a copied Message holds a ServerId again; the inherited clone() would
    // produce a plain BaseStringAttribute.
    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override
    {
        return std::make_unique<ServerId>(*this);
    }
};

} // namespace vela::stun::extension::attrs
