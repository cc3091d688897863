#pragma once

#include <cstdint>

#include "platform/stun/attrs/unknown.h"

namespace vela::stun::attrs {

/** A 32-bit integer in network byte order. A value of any other size does not parse. */
class IntAttribute: public Unknown
{
public:
    explicit IntAttribute(int type, std::int32_t value = 0);

    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    std::int32_t value() const;
    void setValue(std::int32_t value);

    /** The integer of a 4-byte value; false for any other size. */
    static bool decode(const QByteArray& value, std::int32_t* out);
    static QByteArray encode(std::int32_t value);
};

} // namespace vela::stun::attrs
