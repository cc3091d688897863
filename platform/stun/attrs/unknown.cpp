/*
 * Keeps a type and its value bytes without interpreting them, and serves as storage for attributes
 * that only add checks or conversions.
 */
#include "platform/stun/attrs/unknown.h"

namespace vela::stun::attrs {

Unknown::Unknown(int type, QByteArray value):
    m_type(type),
    m_value(std::move(value))
{
}

void Unknown::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    out->append(m_value);
}

bool Unknown::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    // This constructor copies the bytes, so the value does not depend on the caller's buffer
    // afterwards.
    m_value = QByteArray(data, static_cast<int>(size));
    return true;
}

std::unique_ptr<Attribute> Unknown::clone() const
{
    return std::make_unique<Unknown>(*this);
}

QString Unknown::toString() const
{
    return QStringLiteral("0x%1(%2 bytes)")
        .arg(m_type, 4, 16, QLatin1Char('0')).arg(m_value.size());
}

} // namespace vela::stun::attrs
