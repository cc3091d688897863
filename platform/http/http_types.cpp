/*
 * Implements header access, the status code rules, the keep-alive decision and Message, which owns
 * either a Request or a Response. In Message the type and the two pointers must agree: reset()
 * creates the object that fits the type, copying clones it, and moving empties the source. An
 * empty message therefore gives null from headers() and messageBody(), which callers have to
 * expect.
 */
#include "platform/http/http_types.h"

#include <utility>

namespace vela_http {

QByteArray getHeaderValue(const HttpHeaders& headers, const QByteArray& name)
{
    // A missing header and one with an empty value look the same here; hasHeader() tells them
    // apart.
    const auto it = headers.find(name);
    return it == headers.end() ? QByteArray() : it->second;
}

bool hasHeader(const HttpHeaders& headers, const QByteArray& name)
{
    return headers.find(name) != headers.end();
}

void insertOrReplaceHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value)
{
    // Erasing by name removes all duplicates, whatever their letter case. It happens before the
    // insertion, so name and value must not refer to an entry of this same map.
    headers->erase(name);
    headers->emplace(name, value);
}

namespace StatusCode {

QByteArray toReasonPhrase(int statusCode)
{
    switch (statusCode)
    {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        // An unlisted code still gets a phrase: 206 becomes "OK" and 418 "Unknown".
        default: return statusCode >= 200 && statusCode < 300 ? "OK" : "Unknown";
    }
}

bool isMessageBodyAllowed(int statusCode)
{
    return !((statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304);
}

bool isSuccessCode(int statusCode)
{
    return statusCode >= 200 && statusCode < 300;
}

} // namespace StatusCode

QByteArray HttpVersion::toString() const
{
    return "HTTP/" + QByteArray::number(major) + "." + QByteArray::number(minor);
}

// The Connection value is compared token by token, ignoring case and spaces. "Upgrade, Close"
// splits into "upgrade" and "close", so an HTTP/1.1 request carrying it is not kept alive.
bool Request::isKeepAlive() const
{
    const QByteArray connection = getHeaderValue(headers, "Connection").toLower();
    const auto hasToken =
        [&connection](const QByteArray& token)
        {
            for (const QByteArray& item: connection.split(','))
            {
                if (item.trimmed() == token)
                    return true;
            }
            return false;
        };
    // HTTP/1.0 closes unless the client asks to stay; other versions stay unless it asks to close.
    if (version.major == 1 && version.minor == 0)
        return hasToken("keep-alive");
    return !hasToken("close");
}

Message::Message(MessageType type)
{
    reset(type);
}

Message::Message(const Message& other):
    m_type(other.m_type),
    m_request(other.m_request ? std::make_unique<Request>(*other.m_request) : nullptr),
    m_response(other.m_response ? std::make_unique<Response>(*other.m_response) : nullptr)
{
}

// A plain copy of the type would leave the source claiming a message whose pointer is gone.
Message::Message(Message&& other) noexcept:
    m_type(std::exchange(other.m_type, MessageType::none)),
    m_request(std::move(other.m_request)),
    m_response(std::move(other.m_response))
{
}

Message& Message::operator=(Message&& other) noexcept
{
    if (this != &other)
    {
        m_type = std::exchange(other.m_type, MessageType::none);
        m_request = std::move(other.m_request);
        m_response = std::move(other.m_response);
    }
    return *this;
}

Message& Message::operator=(const Message& other)
{
    if (this != &other)
        *this = Message(other);
    // The copy is complete before anything is replaced, so a failed allocation leaves this message
    // unchanged.
    return *this;
}

void Message::reset(MessageType type)
{
    m_type = type;
    m_request = type == MessageType::request ? std::make_unique<Request>() : nullptr;
    m_response = type == MessageType::response ? std::make_unique<Response>() : nullptr;
}

HttpHeaders* Message::headers()
{
    if (m_request)
        return &m_request->headers;
    return m_response ? &m_response->headers : nullptr;
}

const HttpHeaders* Message::headers() const
{
    // The cast is harmless because the non-const overload changes nothing and its result becomes
    // const again.
    return const_cast<Message*>(this)->headers();
}

QByteArray* Message::messageBody()
{
    if (m_request)
        return &m_request->messageBody;
    return m_response ? &m_response->messageBody : nullptr;
}

const QByteArray* Message::messageBody() const
{
    return const_cast<Message*>(this)->messageBody();
}

} // namespace vela_http
