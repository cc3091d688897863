/*
 * Parses, matches and prints lists of CIDR networks. parse() turns each item into a Network whose
 * address bytes are in network order and whose bits beyond the prefix are zero, and it gives up at
 * the first bad item. contains() brings a client address into the same byte form and asks
 * matches() about each network until one fits. The family flag is compared as well as the bytes,
 * so an IPv4 network never matches a native IPv6 address.
 */
#include "allowed_networks.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QtCore/QStringList>

namespace vela::hpm::http {

namespace {

/** A decimal prefix length from 0 to `maximum`, without sign or leading zeros. */
std::optional<int> readPrefixLength(const QString& text, int maximum)
{
    // With at most three digits the value cannot exceed 999, so the sum below cannot overflow. "0"
    // passes, while "" and "08" do not.
    if (text.isEmpty() || text.size() > 3 || (text.size() > 1 && text[0] == QLatin1Char('0')))
        return std::nullopt;
    int value = 0;
    for (const QChar c: text)
    {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value > maximum)
        return std::nullopt;
    return value;
}

bool hasBitsBeyondPrefix(const std::uint8_t* bytes, int size, int prefixLength)
{
    for (int bit = prefixLength; bit < size * 8; ++bit)
    {
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return true;
    }
    return false;
}

} // namespace

std::optional<AllowedNetworks> AllowedNetworks::parse(const QString& text, QString* error)
{
    AllowedNetworks result;
    if (text.trimmed().isEmpty())
        return result;

    for (const QString& rawItem: text.split(QLatin1Char(',')))
    {
        const QString item = rawItem.trimmed();
        const auto fail =
            [&](const QString& reason)
            {
                *error = QStringLiteral("'%1' %2").arg(item, reason);
                return std::nullopt;
            };
        if (item.isEmpty())
            return fail(QStringLiteral("is an empty item"));

        const int slash = item.indexOf(QLatin1Char('/'));
        const QByteArray addressText = (slash < 0 ? item : item.left(slash)).toLatin1();
        Network network;
        // inet_pton() stops reading at a null character, so text after one would go unnoticed; the
        // check on the whole item rejects such input.
        if (::inet_pton(AF_INET, addressText.constData(), network.bytes.data()) == 1
            && !item.contains(QChar(0)))
        {
            network.ipV6 = false;
        }
        else if (::inet_pton(AF_INET6, addressText.constData(), network.bytes.data()) == 1
            && !item.contains(QChar(0)))
        {
            network.ipV6 = true;
        }
        else
        {
            return fail(QStringLiteral("is not an IPv4 or IPv6 address with an optional /prefix"));
        }

        const int maximum = network.ipV6 ? 128 : 32;
        if (slash < 0)
        {
            network.prefixLength = maximum;
        }
        else
        {
            const auto prefixLength = readPrefixLength(item.mid(slash + 1), maximum);
            if (!prefixLength)
                return fail(QStringLiteral("has a prefix length that is not a number from 0 to %1").arg(maximum));
            network.prefixLength = *prefixLength;
        }

        if (hasBitsBeyondPrefix(network.bytes.data(), network.ipV6 ? 16 : 4, network.prefixLength))
            return fail(QStringLiteral("has address bits set beyond its prefix length"));
        result.m_networks.push_back(network);
    }
    return result;
}

bool AllowedNetworks::contains(const vela::network::HostAddress& address) const
{
    std::array<std::uint8_t, 16> bytes{};
    bool ipV6 = false;
    // ipV4() also gives the IPv4 address of an IPv4-mapped IPv6 one.
    if (const auto v4 = address.ipV4())
    {
        std::memcpy(bytes.data(), &*v4, 4);
    }
    else if (const auto v6 = address.ipV6())
    {
        std::memcpy(bytes.data(), &*v6, 16);
        ipV6 = true;
    }
    else
    {
        return false;
    }

    for (const Network& network: m_networks)
    {
        if (matches(network, ipV6, bytes.data()))
            return true;
    }
    return false;
}

bool AllowedNetworks::matches(const Network& network, bool ipV6, const std::uint8_t* bytes)
{
    if (network.ipV6 != ipV6)
        return false;
    const int fullBytes = network.prefixLength / 8;
    if (std::memcmp(network.bytes.data(), bytes, static_cast<std::size_t>(fullBytes)) != 0)
        return false;
    const int remainingBits = network.prefixLength % 8;
    // This return is also a bounds check: with prefix 128, fullBytes is 16, one past the end of
    // the arrays.
    if (remainingBits == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - remainingBits));
    return (network.bytes[fullBytes] & mask) == (bytes[fullBytes] & mask);
}

QString AllowedNetworks::toString() const
{
    QStringList items;
    for (const Network& network: m_networks)
    {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(network.ipV6 ? AF_INET6 : AF_INET, network.bytes.data(), text, sizeof(text));
        items.push_back(QStringLiteral("%1/%2").arg(QString::fromLatin1(text)).arg(network.prefixLength));
    }
    return items.join(QLatin1Char(','));
}

} // namespace vela::hpm::http
