/*
 * Converts a host and port between text, the OS socket address structures and this value type. The
 * text constructor and isValidText() share parse(), so they split a text in the same way; the
 * constructor keeps whatever could be read, while isValidText() reports whether the text was well
 * formed. The port is held in host byte order and is swapped only in fromSockaddr() and
 * toSockaddr().
 */
#include "socket_address.h"

#include <charconv>
#include <cstring>
#include <tuple>

#include <netinet/in.h>

namespace vela::network {

// Built from literals and not from the HostAddress constants, because the initialization order of
// static objects in different source files is not defined.
const SocketAddress SocketAddress::anyAddress(HostAddress(QStringLiteral("0.0.0.0")), 0);
const SocketAddress SocketAddress::anyPrivateAddress(HostAddress(QStringLiteral("127.0.0.1")), 0);

namespace {

// An empty port is not an error in itself: "example.org" gives no port and stays valid, while
// "example.org:x" gives no port and is invalid.
struct ParsedText
{
    QString host;
    std::optional<std::uint16_t> port; //< empty when there is no port part
    bool valid = true;
};

std::optional<std::uint16_t> readPort(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // The range check comes before the cast, which would turn 65536 into 0. toUInt() accepts a
    // leading plus sign, so "+80" is refused separately. An empty text fails the conversion, which
    // makes "host:" invalid.
    if (!ok || value > 65535 || text.startsWith(QLatin1Char('+')))
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

ParsedText parse(const QString& text)
{
    ParsedText result;
    if (text.startsWith(QLatin1Char('[')))
    {
        const int closing = text.indexOf(QLatin1Char(']'));
        if (closing < 0)
        {
            // The host is still filled in for an invalid text: "[::1" gives "::1".
            result.host = text.mid(1);
            result.valid = false;
            return result;
        }
        // For "[::1]:3345" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and the rest is ":3345".
        result.host = text.mid(1, closing - 1);
        const QString rest = text.mid(closing + 1);
        if (rest.isEmpty())
            return result;
        if (!rest.startsWith(QLatin1Char(':')))
        {
            result.valid = false;
            return result;
        }
        result.port = readPort(rest.mid(1));
        result.valid = result.port.has_value();
        return result;
    }

    // Without brackets, the number of colons decides how the text is read: none means a host
    // alone, one separates host and port, more can only be IPv6.
    const int colons = text.count(QLatin1Char(':'));
    if (colons == 0)
    {
        result.host = text;
        return result;
    }
    if (colons > 1)
    {
        // A bare IPv6 literal without a port.
        result.host = text;
        // The whole text is the host here, so "::1:3345" is an IPv6 address without a port, and
        // "a:b:c" is kept as a name but marked invalid.
        result.valid = HostAddress(text).isIpV6();
        return result;
    }
    const int colon = text.indexOf(QLatin1Char(':'));
    result.host = text.left(colon);
    result.port = readPort(text.mid(colon + 1));
    result.valid = result.port.has_value();
    return result;
}

} // namespace

SocketAddress::SocketAddress(HostAddress address, std::uint16_t port):
    m_address(std::move(address)),
    m_port(port)
{
}

SocketAddress::SocketAddress(const QString& text)
{
    const ParsedText parsed = parse(text);
    m_address = HostAddress(parsed.host);
    // A missing port and an unreadable one both become 0 here.
    m_port = parsed.port.value_or(0);
}

SocketAddress::SocketAddress(const char* text): SocketAddress(QString::fromUtf8(text))
{
}

bool SocketAddress::isValidText(const QString& text)
{
    if (text.isEmpty())
        return false;
    const ParsedText parsed = parse(text);
    // The host needs its own check, since parse() accepts ":80" as an empty host with a valid
    // port.
    return parsed.valid && !parsed.host.isEmpty();
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length)
{
    if (!address)
        return SocketAddress();
    // The length is compared with the structure of the family before the cast, so a truncated
    // address gives the empty result and is not read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return SocketAddress(HostAddress(v4->sin_addr), ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return SocketAddress(HostAddress(v6->sin6_addr, v6->sin6_scope_id), ntohs(v6->sin6_port));
    }
    return SocketAddress();
}

bool SocketAddress::toSockaddr(sockaddr_storage* storage, socklen_t* length) const
{
    // Clears the padding and the fields not set below, such as the IPv6 flow information. When the
    // host is not an IP address, the storage is left zeroed and the length is not written.
    std::memset(storage, 0, sizeof(*storage));
    if (m_address.isIpV4())
    {
        auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(m_port);
        v4->sin_addr = *m_address.ipV4();
        *length = sizeof(sockaddr_in);
        return true;
    }
    // An IPv4-mapped address is stored as IPv6, so it is passed on as AF_INET6 and is not reduced
    // to AF_INET.
    if (m_address.isIpV6())
    {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(m_port);
        v6->sin6_addr = *m_address.ipV6();
        v6->sin6_scope_id = m_address.scopeId();
        *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

QString SocketAddress::toString() const
{
    const QString host = m_address.toString();
    if (m_address.isIpV6())
        return QStringLiteral("[%1]:%2").arg(host).arg(m_port);
    return QStringLiteral("%1:%2").arg(host).arg(m_port);
}

void SocketAddress::appendTo(QByteArray* out) const
{
    const bool bracketed = m_address.isIpV6();
    // Without brackets the port could not be told from the last group of an IPv6 address.
    if (bracketed)
        out->append('[');
    m_address.appendTo(out);
    // A port has at most five digits, so the conversion always fits.
    char port[8];
    const auto [end, error] = std::to_chars(port, port + sizeof(port), m_port);
    out->append(bracketed ? "]:" : ":");
    out->append(port, static_cast<int>(end - port));
}

bool SocketAddress::operator==(const SocketAddress& other) const
{
    return m_port == other.m_port && m_address == other.m_address;
}

bool SocketAddress::operator<(const SocketAddress& other) const
{
    // Sorts by host, then by port, so all ports of one host are next to each other.
    return std::tie(m_address, m_port) < std::tie(other.m_address, other.m_port);
}

} // namespace vela::network
