/*
 * Holds the HMAC bytes and copies them to and from the wire; nothing here computes or compares
 * them.
 */
#include "platform/stun/attrs/message_integrity.h"

namespace vela::stun::attrs {

MessageIntegrity::MessageIntegrity(QByteArray hmac):
    m_hmac(std::move(hmac))
{
    // A longer array is cut to 20 bytes, so the written value keeps its fixed size.
    m_hmac.resize(static_cast<int>(kSize));
}

void MessageIntegrity::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    out->append(m_hmac);
}

bool MessageIntegrity::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    if (size != kSize)
        return false;
    m_hmac = QByteArray(data, static_cast<int>(size));
    return true;
}

std::unique_ptr<Attribute> MessageIntegrity::clone() const
{
    return std::make_unique<MessageIntegrity>(*this);
}

} // namespace vela::stun::attrs
