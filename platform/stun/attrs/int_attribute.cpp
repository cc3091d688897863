/*
 * Keeps a 32-bit integer as its four encoded bytes in the value inherited from Unknown, so
 * serializing needs no override. Reads decode those bytes and writes encode them anew.
 */
#include "platform/stun/attrs/int_attribute.h"

#include "platform/stun/detail/byte_order.h"

namespace vela::stun::attrs {

IntAttribute::IntAttribute(int type, std::int32_t value):
    Unknown(type, encode(value))
{
}

bool IntAttribute::parseValue(const Header& header, const char* data, std::size_t size)
{
    if (size != 4)
        return false;
    return Unknown::parseValue(header, data, size);
}

std::unique_ptr<Attribute> IntAttribute::clone() const
{
    return std::make_unique<IntAttribute>(*this);
}

QString IntAttribute::toString() const
{
    return QStringLiteral("0x%1(%2)").arg(m_type, 4, 16, QLatin1Char('0')).arg(value());
}

std::int32_t IntAttribute::value() const
{
    // The result stays 0 when the stored value is not 4 bytes long, which a call to
    // Unknown::setValue() through the base class can cause.
    std::int32_t result = 0;
    decode(m_value, &result);
    return result;
}

void IntAttribute::setValue(std::int32_t value)
{
    m_value = encode(value);
}

bool IntAttribute::decode(const QByteArray& value, std::int32_t* out)
{
    if (value.size() != 4)
        return false;
    *out = static_cast<std::int32_t>(detail::readUint32(value.constData()));
    return true;
}

QByteArray IntAttribute::encode(std::int32_t value)
{
    QByteArray result;
    result.reserve(4);
    // The cast keeps the bit pattern: -1 is written as 0xFFFFFFFF and decode() turns it back into
    // -1.
    detail::appendUint32(&result, static_cast<std::uint32_t>(value));
    return result;
}

} // namespace vela::stun::attrs
