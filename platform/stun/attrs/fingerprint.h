#pragma once

#include <cstdint>

#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/**
 * FINGERPRINT (RFC 5389, section 15.5): CRC-32 of the message up to this attribute XOR 0x5354554e.
 * Always the last attribute. A message computes it when serialized (Message::insertFingerprint);
 * the parser checks it and rejects a message whose fingerprint does not match.
 */
class Fingerprint: public Attribute
{
public:
    static constexpr int kType = AttributeType::fingerprint;
    static constexpr std::uint32_t kXorValue = 0x5354554e;

    explicit Fingerprint(std::uint32_t value = 0);

    int getType() const override { return kType; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;

    std::uint32_t value() const { return m_value; }

    /** CRC-32 (ISO-HDLC, as in zlib) of `size` bytes, XOR 0x5354554e. */
    static std::uint32_t compute(const char* data, std::size_t size);

private:
    std::uint32_t m_value = 0; //< the value as received or last computed
};

} // namespace vela::stun::attrs
