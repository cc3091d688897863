/*
 * Converts an error code between its decimal form and the class and number pair used on the wire,
 * where the reason phrase follows a 4-byte head. Parsing fills the members only after the whole
 * head has passed its checks.
 */
#include "platform/stun/attrs/error_code.h"

#include "platform/stun/detail/byte_order.h"

namespace vela::stun::attrs {

ErrorCode::ErrorCode(int code, QByteArray reasonPhrase):
    m_code(code),
    m_reasonPhrase(std::move(reasonPhrase))
{
}

void ErrorCode::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    // The constructor takes any int, so a code outside 300 to 699 is written as 500, while
    // getCode() still returns it unchanged.
    const int code = (m_code >= 300 && m_code <= 699) ? m_code : kServerError;
    // Code 438 splits into class 4 and number 38, which gives 0x00000426.
    detail::appendUint32(out, (static_cast<std::uint32_t>(code / 100) << 8)
        | static_cast<std::uint32_t>(code % 100));
    out->append(m_reasonPhrase.constData(), std::min(m_reasonPhrase.size(), kMaxReasonPhraseSize));
}

bool ErrorCode::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    if (size < 4 || size > 4 + static_cast<std::size_t>(kMaxReasonPhraseSize))
        return false;
    const std::uint32_t head = detail::readUint32(data);
    const int errorClass = static_cast<int>((head >> 8) & 0x7);
    const int number = static_cast<int>(head & 0xFF);
    if (errorClass < 3 || errorClass > 6 || number > 99)
        return false;
    m_code = errorClass * 100 + number;
    m_reasonPhrase = QByteArray(data + 4, static_cast<int>(size - 4));
    return true;
}

std::unique_ptr<Attribute> ErrorCode::clone() const
{
    return std::make_unique<ErrorCode>(*this);
}

QString ErrorCode::toString() const
{
    return QStringLiteral("ERROR-CODE(%1 %2)").arg(m_code).arg(QString::fromUtf8(m_reasonPhrase));
}

} // namespace vela::stun::attrs
