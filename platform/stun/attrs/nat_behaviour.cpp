/*
 * Writes and reads the values of the NAT discovery attributes: ChangeRequest packs two booleans
 * into a 32-bit flag word, while the two address classes leave their format to AddressAttribute
 * and add just a clone of their own type.
 */
#include "platform/stun/attrs/nat_behaviour.h"

#include "platform/stun/detail/byte_order.h"

namespace vela::stun::attrs {

ChangeRequest::ChangeRequest(bool changeIp, bool changePort):
    m_changeIp(changeIp),
    m_changePort(changePort)
{
}

void ChangeRequest::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    // Asking for both gives 0x4 | 0x2 = 0x6, written as 00 00 00 06: the flags fit in the last
    // byte of the big-endian word.
    const std::uint32_t flags = (m_changeIp ? kChangeIpFlag : 0) | (m_changePort ? kChangePortFlag : 0);
    const char bytes[4] = {0, 0, 0, static_cast<char>(flags)};
    out->append(bytes, sizeof(bytes));
}

bool ChangeRequest::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    // Checked before the four-byte read; on a wrong size both flags keep their earlier values.
    if (size != 4)
        return false;
    const std::uint32_t flags = detail::readUint32(data);
    // Masking drops the other bits: 0x0D gives change IP but not change port.
    m_changeIp = (flags & kChangeIpFlag) != 0;
    m_changePort = (flags & kChangePortFlag) != 0;
    return true;
}

std::unique_ptr<Attribute> ChangeRequest::clone() const
{
    return std::make_unique<ChangeRequest>(*this);
}

QString ChangeRequest::toString() const
{
    return QStringLiteral("CHANGE-REQUEST(ip %1, port %2)")
        .arg(m_changeIp ? "yes" : "no", m_changePort ? "yes" : "no");
}

ResponseOrigin::ResponseOrigin(SocketAddress address):
    AddressAttribute(std::move(address), /*xored*/ false)
{
}

std::unique_ptr<Attribute> ResponseOrigin::clone() const
{
    return std::make_unique<ResponseOrigin>(*this);
}

OtherAddress::OtherAddress(SocketAddress address):
    AddressAttribute(std::move(address), /*xored*/ false)
{
}

std::unique_ptr<Attribute> OtherAddress::clone() const
{
    return std::make_unique<OtherAddress>(*this);
}

} // namespace vela::stun::attrs
