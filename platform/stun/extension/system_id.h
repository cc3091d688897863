/*
 * Binds a byte string value to the systemId attribute type.
 */
#pragma once

#include "platform/stun/extension/base_string_attribute.h"
#include "platform/stun/extension/extension_attribute_type.h"

namespace vela::stun::extension::attrs {

/** The cloud system a server belongs to. */
class SystemId: public BaseStringAttribute
{
public:
    static constexpr int kType = ExtensionAttributeType::systemId;

    explicit SystemId(QByteArray value = QByteArray()): BaseStringAttribute(kType, std::move(value)) {}

    // Overridden so that a copied Message holds a SystemId again; the inherited clone() would
    // produce a plain BaseStringAttribute.
    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override
    {
        return std::make_unique<SystemId>(*this);
    }
};

} // namespace vela::stun::extension::attrs
