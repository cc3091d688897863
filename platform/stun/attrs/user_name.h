/*
 * Declares an attribute that reuses the raw storage of Unknown, overriding parsing to limit the
 * size and cloning to keep the type.
 */
#pragma once

#include "platform/stun/attrs/unknown.h"

namespace vela::stun::attrs {

/** USERNAME (RFC 5389, section 15.3): UTF-8, less than 513 bytes. */
class UserName: public Unknown
{
public:
    static constexpr int kType = AttributeType::userName;
    // Inclusive: a value of exactly 512 bytes still parses.
    static constexpr std::size_t kMaxSize = 512;

    explicit UserName(QByteArray value = QByteArray());

    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
};

} // namespace vela::stun::attrs
