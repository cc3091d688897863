#pragma once

#include "platform/stun/attrs/unknown.h"

namespace vela::stun::attrs {

/** SOFTWARE (RFC 5389, section 15.10): UTF-8 description of the agent, at most 763 bytes. */
class Software: public Unknown
{
public:
    static constexpr int kType = AttributeType::software;
    static constexpr std::size_t kMaxSize = 763;

    explicit Software(QByteArray value = QByteArray());

    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
};

} // namespace vela::stun::attrs
