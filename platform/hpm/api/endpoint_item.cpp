/*
 * Reads the text form of endpoint lists strictly, so that text which does not fit the format is
 * refused rather than repaired. readEndpointItems() cuts the list at commas and hands each piece
 * to readEndpointItem(), which splits host from port and checks both parts. The helpers are
 * stateless, and one bad item refuses the whole list.
 */
#include "platform/hpm/api/endpoint_item.h"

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

std::optional<std::uint16_t> readPort(const QByteArray& text, PortZero portZero)
{
    if (text.isEmpty() || text.size() > kMaxPortDigits)
        return std::nullopt;
    unsigned value = 0;
    for (const char c: text)
    {
        if (!isAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // "080" stops here, while a lone "0" goes on to the zero check below.
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt; //< one text per port
    if (value > 65535 || (value == 0 && portZero != PortZero::allowed))
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool isIpV4Literal(const QByteArray& text)
{
    // inet_pton() takes the dotted-quad form only, and refuses leading zeros in a part.
    in_addr address{};
    return !text.isEmpty() && !text.contains('\0') && ::inet_pton(AF_INET, text.constData(), &address) == 1;
}

bool isIpV6Literal(const QByteArray& text)
{
    // No scope id: inet_pton() refuses "%".
    in6_addr address{};
    return !text.isEmpty() && !text.contains('\0') && ::inet_pton(AF_INET6, text.constData(), &address) == 1;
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

std::optional<SocketAddress> readEndpointItem(const QByteArray& text, PortZero portZero)
{
    if (text.isEmpty())
        return std::nullopt;

    QByteArray host;
    QByteArray portText;
    bool bracketed = false;
    if (text.startsWith('['))
    {
        // For "[::1]:80" `closing` is 4, so the host is the 3 characters from index 1, "::1", and
        // the port text starts at index 6. "[::1]" ends too early and is refused.
        const int closing = text.indexOf(']');
        if (closing < 0 || closing + 1 >= text.size() || text[closing + 1] != ':')
            return std::nullopt;
        host = text.mid(1, closing - 1);
        portText = text.mid(closing + 2);
        bracketed = true;
    }
    else
    {
        const int colon = text.indexOf(':');
        if (colon < 0 || text.indexOf(':', colon + 1) >= 0)
            return std::nullopt; //< no port, or an IPv6 literal without brackets
        host = text.left(colon);
        portText = text.mid(colon + 1);
    }

    const auto port = readPort(portText, portZero);
    if (!port)
        return std::nullopt;

    if (bracketed)
    {
        if (!isIpV6Literal(host))
            return std::nullopt;
    }
    else if (!isIpV4Literal(host) && !isValidEndpointHostName(host))
    {
        return std::nullopt;
    }

    return SocketAddress(HostAddress(QString::fromLatin1(host)), *port);
}

bool readEndpointItems(const QByteArray& text, PortZero portZero, std::vector<SocketAddress>* out)
{
    std::vector<SocketAddress> result;
    if (!text.isEmpty())
    {
        int begin = 0;
        // For "a:1,b:2" the first item ends at the comma at index 3, the next begins at 4 and runs
        // to the end. A trailing or doubled comma yields an empty item, which fails the list.
        while (true)
        {
            const int comma = text.indexOf(',', begin);
            const int end = comma < 0 ? text.size() : comma;
            auto endpoint = readEndpointItem(text.mid(begin, end - begin), portZero);
            if (!endpoint)
                return false;
            result.push_back(std::move(*endpoint));
            if (comma < 0)
                break;
            begin = comma + 1;
        }
    }
    *out = std::move(result);
    return true;
}

} // namespace vela::hpm::api
