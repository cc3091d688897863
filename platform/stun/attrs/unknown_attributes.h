#pragma once

#include <vector>

#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/** UNKNOWN-ATTRIBUTES (RFC 5389, section 15.9): a list of 16-bit attribute types. */
class UnknownAttributes: public Attribute
{
public:
    static constexpr int kType = AttributeType::unknownAttributes;

    explicit UnknownAttributes(std::vector<int> types = {});

    int getType() const override { return kType; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    const std::vector<int>& types() const { return m_types; }

private:
    std::vector<int> m_types; //< the attribute types not understood
};

} // namespace vela::stun::attrs
