#include "host_address.h"

#include <charconv>
#include <cstring>
#include <tuple>

#include <arpa/inet.h>
#include <net/if.h>

namespace vela::network {

const HostAddress HostAddress::anyHost(QStringLiteral("0.0.0.0"));
const HostAddress HostAddress::anyHostV6(QStringLiteral("::"));
const HostAddress HostAddress::localhost(QStringLiteral("127.0.0.1"));
const HostAddress HostAddress::localhostV6(QStringLiteral("::1"));

namespace {

// Takes four bytes in network order, so b[0] is the first number of the dotted form. The mask
// keeps the upper half of the second byte: 172.20.x.x matches since 20 & 0xF0 is 16, while
// 172.32.x.x gives 32 and does not.
bool isLocalIpV4(const std::uint8_t* b)
{
    return b[0] == 127 // loopback
        || b[0] == 10
        || (b[0] == 172 && (b[1] & 0xF0) == 16)
        || (b[0] == 192 && b[1] == 168)
        || (b[0] == 169 && b[1] == 254);
}

// Ten zero bytes and two 0xFF bytes mark a mapped address; the IPv4 address is in the last four.
bool isV4Mapped(const std::array<std::uint8_t, 16>& b)
{
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b.data(), prefix, sizeof(prefix)) == 0;
}

} // namespace

HostAddress::HostAddress(const QString& text)
{
    if (text.isEmpty())
        return;

    // Characters outside Latin-1 are lost in this copy, so it is used only for parsing; a host
    // name is stored from the original text.
    const QByteArray latin = text.toLatin1();
    in_addr v4;
    if (::inet_pton(AF_INET, latin.constData(), &v4) == 1)
    {
        *this = HostAddress(v4);
        return;
    }

    QByteArray addressPart = latin;
    std::uint32_t scopeId = 0;
    const int percent = latin.indexOf('%');
    if (percent >= 0)
    {
        addressPart = latin.left(percent);
        const QByteArray scope = latin.mid(percent + 1);
        bool ok = false;
        scopeId = scope.toUInt(&ok);
        // A scope that is not a number is taken as an interface name. An unknown interface gives
        // 0, which is the same as having no scope.
        if (!ok)
            scopeId = ::if_nametoindex(scope.constData());
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, addressPart.constData(), &v6) == 1)
    {
        *this = HostAddress(v6, scopeId);
        return;
    }

    m_kind = Kind::name;
    m_name = text;
}

HostAddress::HostAddress(const char* text): HostAddress(QString::fromLatin1(text))
{
}

HostAddress::HostAddress(const in_addr& address): m_kind(Kind::ipV4)
{
    // The other twelve bytes keep their zero initializer, which lets comparison look at the whole
    // array for every kind.
    std::memcpy(m_bytes.data(), &address, 4);
}

HostAddress::HostAddress(const in6_addr& address, std::uint32_t scopeId):
    m_kind(Kind::ipV6),
    m_scopeId(scopeId)
{
    std::memcpy(m_bytes.data(), &address, 16);
}

QString HostAddress::toString() const
{
    char buffer[INET6_ADDRSTRLEN + 16];
    switch (m_kind)
    {
        case Kind::empty:
            return QString();
        case Kind::name:
            return m_name;
        case Kind::ipV4:
            ::inet_ntop(AF_INET, m_bytes.data(), buffer, sizeof(buffer));
            return QString::fromLatin1(buffer);
        case Kind::ipV6:
        {
            ::inet_ntop(AF_INET6, m_bytes.data(), buffer, sizeof(buffer));
            QString text = QString::fromLatin1(buffer);
            // The scope is written as a number even if it was read as an interface name.
            if (m_scopeId != 0)
                text += QLatin1Char('%') + QString::number(m_scopeId);
            return text;
        }
    }
    return QString();
}

void HostAddress::appendTo(QByteArray* out) const
{
    char buffer[INET6_ADDRSTRLEN + 16];
    switch (m_kind)
    {
        case Kind::empty:
            return;
        case Kind::name:
            out->append(m_name.toUtf8());
            return;
        case Kind::ipV4:
        {
            // Dotted quad written here: inet_ntop() formats IPv4 through sprintf(), a cost every
            // session's endpoint texts paid.
            char* end = buffer;
            // Four numbers of at most three digits and three dots take 15 characters, so the
            // buffer cannot run out and the conversion result needs no check.
            for (int i = 0; i < 4; ++i)
            {
                if (i > 0)
                    *end++ = '.';
                end = std::to_chars(end, buffer + sizeof(buffer), static_cast<unsigned>(m_bytes[i])).ptr;
            }
            // std::to_chars() writes no terminating zero, so the length has to be passed.
            out->append(buffer, static_cast<int>(end - buffer));
            return;
        }
        case Kind::ipV6:
        {
            ::inet_ntop(AF_INET6, m_bytes.data(), buffer, sizeof(buffer));
            out->append(buffer);
            if (m_scopeId != 0)
            {
                // Reuses the buffer, which is possible only because the address text has already
                // been appended to the output.
                const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), m_scopeId);
                out->append('%');
                out->append(buffer, static_cast<int>(end - buffer));
            }
            return;
        }
    }
}

std::optional<in_addr> HostAddress::ipV4() const
{
    in_addr address;
    if (m_kind == Kind::ipV4)
    {
        std::memcpy(&address, m_bytes.data(), 4);
        return address;
    }
    if (m_kind == Kind::ipV6 && isV4Mapped(m_bytes))
    {
        std::memcpy(&address, m_bytes.data() + 12, 4);
        return address;
    }
    return std::nullopt;
}

// The scope id is not part of in6_addr; a caller that needs it has to take it from scopeId().
std::optional<in6_addr> HostAddress::ipV6() const
{
    in6_addr address;
    if (m_kind == Kind::ipV6)
    {
        std::memcpy(&address, m_bytes.data(), 16);
        return address;
    }
    if (m_kind == Kind::ipV4)
    {
        std::memset(&address, 0, sizeof(address));
        address.s6_addr[10] = 0xFF;
        address.s6_addr[11] = 0xFF;
        std::memcpy(address.s6_addr + 12, m_bytes.data(), 4);
        return address;
    }
    return std::nullopt;
}

bool HostAddress::isAny() const
{
    if (m_kind == Kind::ipV4)
        return m_bytes[0] == 0 && m_bytes[1] == 0 && m_bytes[2] == 0 && m_bytes[3] == 0;
    if (m_kind == Kind::ipV6)
    {
        static const std::array<std::uint8_t, 16> zero{};
        return m_bytes == zero;
    }
    return false;
}

bool HostAddress::isLoopback() const
{
    if (m_kind == Kind::name)
        return m_name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    if (const auto v4 = ipV4())
        return (reinterpret_cast<const std::uint8_t*>(&*v4))[0] == 127;
    if (m_kind == Kind::ipV6)
    {
        static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return m_bytes == loopback;
    }
    return false;
}

bool HostAddress::isLocal() const
{
    // Also settles "localhost" and ::1, which none of the range tests below would match.
    if (isLoopback())
        return true;
    if (const auto v4 = ipV4())
        return isLocalIpV4(reinterpret_cast<const std::uint8_t*>(&*v4));
    if (m_kind == Kind::ipV6)
    {
        // Only the top two bits of the second byte belong to the /10 prefix: fe80 to febf match,
        // fec0 does not.
        const bool linkLocal = m_bytes[0] == 0xFE && (m_bytes[1] & 0xC0) == 0x80;
        // Ignoring the lowest bit of the first byte accepts both 0xFC and 0xFD, which is the /7
        // prefix.
        const bool uniqueLocal = (m_bytes[0] & 0xFE) == 0xFC;
        return linkLocal || uniqueLocal;
    }
    return false;
}

bool HostAddress::operator==(const HostAddress& other) const
{
    // Names are compared with case, so "Example.org" and "example.org" are not equal, although
    // isLoopback() ignores case for "localhost".
    return m_kind == other.m_kind && m_bytes == other.m_bytes && m_scopeId == other.m_scopeId
        && m_name == other.m_name;
}

bool HostAddress::operator<(const HostAddress& other) const
{
    return std::tie(m_kind, m_bytes, m_scopeId, m_name)
        < std::tie(other.m_kind, other.m_bytes, other.m_scopeId, other.m_name);
}

} // namespace vela::network
