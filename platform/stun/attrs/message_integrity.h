#pragma once

#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/**
 * MESSAGE-INTEGRITY (RFC 5389, section 15.4): the 20-byte HMAC-SHA1 of the message up to this
 * attribute. A message computes it when serialized (Message::insertIntegrity); a parsed one keeps
 * the value received.
 */
class MessageIntegrity: public Attribute
{
public:
    static constexpr int kType = AttributeType::messageIntegrity;
    static constexpr std::size_t kSize = 20;

    explicit MessageIntegrity(QByteArray hmac = QByteArray(kSize, '\0'));

    int getType() const override { return kType; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;

    const QByteArray& hmac() const { return m_hmac; }

private:
    QByteArray m_hmac; //< 20 bytes
};

} // namespace vela::stun::attrs
