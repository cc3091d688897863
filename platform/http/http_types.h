#pragma once
// HTTP/1.1 messages as the server connection, the handlers and the clients see them.

#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace vela_http {

/** Orders header names without regard to letter case (RFC 7230, 3.2). */
struct CaseInsensitiveLess
{
    bool operator()(const QByteArray& left, const QByteArray& right) const
    {
        return qstricmp(left.constData(), right.constData()) < 0;
    }
};

/** Header fields in arrival order per name; names compared without regard to case. */
using HttpHeaders = std::multimap<QByteArray, QByteArray, CaseInsensitiveLess>;

/** The value of the first header `name`, or an empty array. */
QByteArray getHeaderValue(const HttpHeaders& headers, const QByteArray& name);
bool hasHeader(const HttpHeaders& headers, const QByteArray& name);
/** Replaces every header `name` by one with `value`. */
void insertOrReplaceHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value);

namespace Method {
inline const QByteArray kGet("GET");
inline const QByteArray kHead("HEAD");
inline const QByteArray kPost("POST");
inline const QByteArray kPut("PUT");
inline const QByteArray kDelete("DELETE");
inline const QByteArray kOptions("OPTIONS");
} // namespace Method

namespace StatusCode {
enum Value: int
{
    undefined = 0,
    switchingProtocols = 101,
    ok = 200,
    noContent = 204,
    notModified = 304,
    badRequest = 400,
    unauthorized = 401,
    forbidden = 403,
    notFound = 404,
    notAcceptable = 406,
    requestTimeOut = 408,
    payloadTooLarge = 413,
    requestHeaderFieldsTooLarge = 431,
    internalServerError = 500,
    notImplemented = 501,
    serviceUnavailable = 503,
};
/** The standard reason phrase ("OK", "Not Found"...). */
QByteArray toReasonPhrase(int statusCode);
/** 1xx, 204 and 304 answers never carry a body (RFC 7230, 3.3). */
bool isMessageBodyAllowed(int statusCode);
bool isSuccessCode(int statusCode);
} // namespace StatusCode

struct HttpVersion
{
    int major = 1; //< the major version number
    int minor = 1; //< the minor version number

    QByteArray toString() const; //< "HTTP/1.1"
    bool operator==(const HttpVersion& right) const { return major == right.major && minor == right.minor; }
};

class Request
{
public:
    QByteArray method; //< "GET", "POST"... as received (case-sensitive)
    QByteArray target; //< the request target exactly as received ("/path?query")
    QUrl url; //< the target as an URL: path and query (absolute form gives scheme and host too)
    HttpVersion version; //< the protocol version of the request line
    HttpHeaders headers; //< the header fields
    QByteArray messageBody; //< the whole body (filled by the server connection before the handler runs)

    /** Whether the client wants the connection kept open after this request. */
    bool isKeepAlive() const;
};

class Response
{
public:
    int statusCode = StatusCode::ok; //< the status code of the status line
    QByteArray reasonPhrase; //< empty means the standard phrase of the status code
    HttpVersion version; //< the protocol version of the status line
    HttpHeaders headers; //< the header fields
    QByteArray messageBody; //< the body
};

enum class MessageType
{
    none,
    request,
    response,
};

/**
 * One HTTP message of either kind: what the stream connection parses and serialises. Copying copies
 * the message it holds.
 */
class Message
{
public:
    Message() = default;
    explicit Message(MessageType type);
    Message(const Message& other);
    /** Moving leaves `other` empty (type none). */
    Message(Message&& other) noexcept;
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;

    MessageType type() const { return m_type; }
    /** Drops the held message and makes an empty one of `type` (none leaves the message empty). */
    void reset(MessageType type = MessageType::none);

    Request* request() { return m_request.get(); }
    const Request* request() const { return m_request.get(); }
    Response* response() { return m_response.get(); }
    const Response* response() const { return m_response.get(); }

    HttpHeaders* headers();
    const HttpHeaders* headers() const;
    QByteArray* messageBody();
    const QByteArray* messageBody() const;

private:
    MessageType m_type = MessageType::none; //< which of the two is held
    std::unique_ptr<Request> m_request; //< the request, when m_type is request
    std::unique_ptr<Response> m_response; //< the response, when m_type is response
};

} // namespace vela_http
