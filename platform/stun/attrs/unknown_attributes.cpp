/*
 * Converts a list of attribute types to and from consecutive 16-bit values. There is no count on
 * the wire: the number of types follows from the value size, so 6 bytes hold three types.
 */
#include "platform/stun/attrs/unknown_attributes.h"

#include <QtCore/QStringList>

#include "platform/stun/detail/byte_order.h"

namespace vela::stun::attrs {

UnknownAttributes::UnknownAttributes(std::vector<int> types):
    m_types(std::move(types))
{
}

void UnknownAttributes::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    for (const int type: m_types)
        detail::appendUint16(out, static_cast<std::uint16_t>(type));
}

bool UnknownAttributes::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    // An odd size would leave half a type at the end and make the last read pass the value; the
    // old list is still intact here.
    if (size % 2 != 0)
        return false;
    m_types.clear();
    m_types.reserve(size / 2);
    for (std::size_t i = 0; i < size; i += 2)
        m_types.push_back(detail::readUint16(data + i));
    return true;
}

std::unique_ptr<Attribute> UnknownAttributes::clone() const
{
    return std::make_unique<UnknownAttributes>(*this);
}

QString UnknownAttributes::toString() const
{
    QStringList texts;
    for (const int type: m_types)
        texts.push_back(QStringLiteral("0x%1").arg(type, 4, 16, QLatin1Char('0')));
    return QStringLiteral("UNKNOWN-ATTRIBUTES(%1)").arg(texts.join(QStringLiteral(", ")));
}

} // namespace vela::stun::attrs
