/*
 * Converts a socket address to and from the value of a STUN address attribute, plain or XOR-ed.
 * Writing picks the family, copies the address bytes, masks them if required and appends the
 * result; parsing checks the length, undoes the mask and rebuilds the address. Both directions
 * derive the mask from the message header, so the header must hold its final transaction id before
 * the value is written.
 */
#include "platform/stun/attrs/address_attribute.h"

#include <array>
#include <cstring>

#include "platform/stun/detail/byte_order.h"
#include "platform/stun/header.h"

namespace vela::stun::attrs {

namespace {

constexpr std::uint8_t kFamilyIpV4 = 0x01;
constexpr std::uint8_t kFamilyIpV6 = 0x02;
constexpr std::size_t kIpV4Size = 4;
constexpr std::size_t kIpV6Size = 16;

/** The XOR mask of an address: the magic cookie, then the transaction id (RFC 5389, 15.2). */
std::array<std::uint8_t, kIpV6Size> xorMask(const Header& header)
{
    std::array<std::uint8_t, kIpV6Size> mask{};
    mask[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
    mask[1] = static_cast<std::uint8_t>((kMagicCookie >> 16) & 0xFF);
    mask[2] = static_cast<std::uint8_t>((kMagicCookie >> 8) & 0xFF);
    mask[3] = static_cast<std::uint8_t>(kMagicCookie & 0xFF);
    // A long id is cut to kTransactionIdSize, which must not exceed 12 to fit behind the cookie. A
    // short one leaves zeros, and the matching address bytes then stay unmasked.
    const int idSize = std::min<int>(header.transactionId.size(), Header::kTransactionIdSize);
    std::memcpy(mask.data() + 4, header.transactionId.constData(), static_cast<std::size_t>(idSize));
    return mask;
}

} // namespace

AddressAttribute::AddressAttribute(SocketAddress address, bool xored):
    m_address(std::move(address)),
    m_xored(xored)
{
}

void AddressAttribute::serializeValue(const Header& header, QByteArray* out) const
{
    std::array<std::uint8_t, kIpV6Size> bytes{};
    std::size_t size = kIpV4Size;
    std::uint8_t family = kFamilyIpV4;
    const HostAddress& host = m_address.address();
    // Tried first so that an IPv4-mapped IPv6 address takes the short form.
    if (const auto v4 = host.ipV4())
    {
        // s_addr is already in network byte order, so the bytes are copied without swapping.
        std::memcpy(bytes.data(), &v4->s_addr, kIpV4Size);
    }
    else if (const auto v6 = host.ipV6(); v6 && host.isIpV6())
    {
        std::memcpy(bytes.data(), v6->s6_addr, kIpV6Size);
        size = kIpV6Size;
        family = kFamilyIpV6;
    }
    // Anything else (a host name) goes out as 0.0.0.0.

    std::uint16_t port = m_address.port();
    if (m_xored)
    {
        const auto mask = xorMask(header);
        port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] ^= mask[i];
    }

    out->append('\0');
    out->append(static_cast<char>(family));
    detail::appendUint16(out, port);
    out->append(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(size));
}

bool AddressAttribute::parseValue(const Header& header, const char* data, std::size_t size)
{
    // The family and port are read from these four bytes, so their presence is checked first.
    if (size < 4)
        return false;
    const auto family = static_cast<std::uint8_t>(data[1]);
    const std::size_t addressSize =
        family == kFamilyIpV4 ? kIpV4Size : (family == kFamilyIpV6 ? kIpV6Size : 0);
    // The length must match the family exactly: 8 bytes for IPv4, 20 for IPv6. Every rejection
    // comes before m_address is assigned, so a failed parse keeps the old address.
    if (addressSize == 0 || size != 4 + addressSize)
        return false;

    std::uint16_t port = detail::readUint16(data + 2);
    std::array<std::uint8_t, kIpV6Size> bytes{};
    std::memcpy(bytes.data(), data + 4, addressSize);
    if (m_xored)
    {
        // XOR-ing twice with the same mask restores the original, so this mirrors
        // serializeValue(). It needs the header of the message that carried the value.
        const auto mask = xorMask(header);
        port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
        for (std::size_t i = 0; i < addressSize; ++i)
            bytes[i] ^= mask[i];
    }

    if (family == kFamilyIpV4)
    {
        in_addr v4{};
        std::memcpy(&v4.s_addr, bytes.data(), kIpV4Size);
        m_address = SocketAddress(HostAddress(v4), port);
    }
    else
    {
        in6_addr v6{};
        std::memcpy(v6.s6_addr, bytes.data(), kIpV6Size);
        m_address = SocketAddress(HostAddress(v6), port);
    }
    return true;
}

QString AddressAttribute::toString() const
{
    return QStringLiteral("%1(%2)")
        .arg(m_xored ? QStringLiteral("XOR-MAPPED-ADDRESS") : QStringLiteral("MAPPED-ADDRESS"))
        .arg(m_address.toString());
}

} // namespace vela::stun::attrs
