#include "platform/hpm/api/endpoint_item.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vela::hpm::api {

namespace {

constexpr int kMaxHostNameSize = 253;
constexpr int kMaxLabelSize = 63;
// Five digits cap the value at 99999, so the sum in readPort() cannot overflow before its range
// check.
constexpr int kMaxPortDigits = 5;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint16_t> readPort(const char* begin, const char* end, PortZero portZero)
{
    const auto size = end - begin;
    if (size < 1 || size > kMaxPortDigits)
        return std::nullopt;
    unsigned value = 0;
    for (const char* c = begin; c != end; ++c)
    {
        if (!isAsciiDigit(*c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    if (size > 1 && *begin == '0')
        return std::nullopt; //< one text per port
    if (value > 65535 || (value == 0 && portZero != PortZero::allowed))
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

/** The address of an IPv4 literal, read in place (items are read for every request). */
std::optional<in_addr> readIpV4Literal(const char* begin, const char* end)
{
    // inet_pton() takes the dotted-quad form only, and refuses leading zeros in a part; such a
    // literal has 7 to 15 characters.
    constexpr std::ptrdiff_t kMinSize = 7;
    constexpr std::ptrdiff_t kMaxSize = 15;
    const auto size = end - begin;
    if (size < kMinSize || size > kMaxSize || std::memchr(begin, '\0', static_cast<std::size_t>(size)))
        return std::nullopt;
    char text[kMaxSize + 1];
    std::memcpy(text, begin, static_cast<std::size_t>(size));
    text[size] = '\0';
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1)
        return std::nullopt;
    return address;
}

/** The address of an IPv6 literal (no scope id: inet_pton() refuses "%"), or nothing. */
std::optional<in6_addr> readIpV6Literal(const QByteArray& text)
{
    in6_addr address{};
    if (text.isEmpty() || text.contains('\0') || ::inet_pton(AF_INET6, text.constData(), &address) != 1)
        return std::nullopt;
    return address;
}

// Takes the half-open range from `begin` to `end`. The size test must come first, because an empty
// label has no first or last character to look at.
bool isValidLabel(const char* begin, const char* end)
{
    const auto size = end - begin;
    if (size < 1 || size > kMaxLabelSize)
        return false;
    if (*begin == '-' || *(end - 1) == '-')
        return false;
    for (const char* c = begin; c != end; ++c)
    {
        if (!isAsciiLetter(*c) && !isAsciiDigit(*c) && *c != '-')
            return false;
    }
    return true;
}

} // namespace

bool isValidEndpointHostName(const QByteArray& name)
{
    if (name.isEmpty() || name.size() > kMaxHostNameSize)
        return false;

    const char* const end = name.constData() + name.size();
    const char* labelBegin = name.constData();
    bool lastLabelAllDigits = false;
    while (true)
    {
        const char* labelEnd = labelBegin;
        while (labelEnd != end && *labelEnd != '.')
            ++labelEnd;
        if (!isValidLabel(labelBegin, labelEnd))
            return false;
        lastLabelAllDigits = true;
        for (const char* c = labelBegin; c != labelEnd; ++c)
            lastLabelAllDigits = lastLabelAllDigits && isAsciiDigit(*c);
        if (labelEnd == end)
            break;
        labelBegin = labelEnd + 1; //< a trailing "." leaves an empty last label, refused above
    }
    return !lastLabelAllDigits;
}

namespace {

std::optional<SocketAddress> readItem(const char* begin, const char* end, PortZero portZero)
{
    if (begin == end)
        return std::nullopt;

    if (*begin == '[')
    {
        const char* const closing = std::find(begin, end, ']');
        if (closing == end || closing + 1 == end || closing[1] != ':')
            return std::nullopt;
        const auto port = readPort(closing + 2, end, portZero);
        if (!port)
            return std::nullopt;
        const auto address = readIpV6Literal(QByteArray(begin + 1, static_cast<int>(closing - begin - 1)));
        if (!address)
            return std::nullopt;
        return SocketAddress(HostAddress(*address), *port);
    }

    const char* const colon = std::find(begin, end, ':');
    if (colon == end || std::find(colon + 1, end, ':') != end)
        return std::nullopt; //< no port, or an IPv6 literal without brackets
    const auto port = readPort(colon + 1, end, portZero);
    if (!port)
        return std::nullopt;
    if (const auto address = readIpV4Literal(begin, colon))
        return SocketAddress(HostAddress(*address), *port);
    const QByteArray host(begin, static_cast<int>(colon - begin));
    if (!isValidEndpointHostName(host))
        return std::nullopt;
    return SocketAddress(HostAddress(QString::fromLatin1(host)), *port);
}

} // namespace

std::optional<SocketAddress> readEndpointItem(const QByteArray& text, PortZero portZero)
{
    return readItem(text.constData(), text.constData() + text.size(), portZero);
}

bool readEndpointItems(const QByteArray& text, PortZero portZero, std::vector<SocketAddress>* out)
{
    std::vector<SocketAddress> result;
    if (!text.isEmpty())
    {
        const char* const end = text.constData() + text.size();
        for (const char* begin = text.constData();;)
        {
            const char* const comma = std::find(begin, end, ',');
            auto endpoint = readItem(begin, comma, portZero);
            if (!endpoint)
                return false;
            result.push_back(std::move(*endpoint));
            if (comma == end)
                break;
            begin = comma + 1;
        }
    }
    *out = std::move(result);
    return true;
}

} // namespace vela::hpm::api
