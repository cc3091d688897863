#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include "platform/aio/basic_pollable.h"
#include "platform/http/http_types.h"
#include "platform/socket/system_error.h"

namespace vela_http {

class AsyncHttpClient;
using AsyncHttpClientPtr = std::shared_ptr<AsyncHttpClient>;

/**
 * One HTTP/1.1 request at a time over a new connection, on one I/O thread (Boost.Asio and Beast on
 * the thread's io_context). "https" URLs go over TLS (Boost.Asio SSL on OpenSSL): the server
 * certificate is verified against the system's trusted store and the URL's host name (SNI is sent);
 * a certificate that does not verify fails the request.
 *
 * The done handler runs on the client's I/O thread exactly once per request, when it has finished,
 * successfully or not; the client is passed to it and may be released there (the client is owned
 * with deferred deletion, see aio::BasicPollable). A request still in progress when the client
 * stops (pleaseStopSync()), is destroyed, or is replaced by another request completes with
 * lastSysErrorCode() SystemError::interrupted before that call returns; when the destructor
 * interrupts it, the handler gets a null client (it can no longer be shared). An owner may thus
 * drop the client in the middle of a request: its handler is told, and must then return without
 * touching the owner's state that is going away.
 *
 * Limits, with defaults:
 * - connect time-out (name resolution, TCP connect and TLS handshake): 10 s;
 * - response time-out (from the start of sending the request to the last byte of the response): 30 s;
 * - response head at most 16 KiB, response body at most 16 MiB (setMaxResponseBodySize);
 *   a bigger response fails the request with SystemError::messageTooLarge.
 */
class AsyncHttpClient:
    public vela::network::aio::BasicPollable,
    public std::enable_shared_from_this<AsyncHttpClient>
{
public:
    using DoneHandler = std::function<void(AsyncHttpClientPtr)>;

    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
    static constexpr std::chrono::milliseconds kDefaultResponseTimeout{30'000};
    static constexpr std::size_t kMaxResponseHeaderSize = 16 * 1024;
    static constexpr std::uint64_t kDefaultMaxResponseBodySize = 16 * 1024 * 1024;

    ~AsyncHttpClient() override;

    static AsyncHttpClientPtr create();
    static AsyncHttpClientPtr create(vela::network::aio::AbstractAioThread* aioThread);

    /** The handler of the request's end; set it before starting the request. */
    void setOnDone(DoneHandler handler);

    void doGet(const QUrl& url);
    void doGet(const QUrl& url, DoneHandler handler);
    void doPost(const QUrl& url, QByteArray contentType, QByteArray body, DoneHandler handler = nullptr);
    /** Any method; the body is sent with Content-Length when not empty. */
    void doRequest(
        QByteArray method, const QUrl& url, QByteArray contentType, QByteArray body,
        DoneHandler handler = nullptr);

    void setConnectTimeout(std::chrono::milliseconds timeout);
    void setResponseTimeout(std::chrono::milliseconds timeout);
    void setMaxResponseBodySize(std::uint64_t bytes);
    /** Extra request headers (e.g. Authorization), sent with every request. */
    void setAdditionalHeaders(HttpHeaders headers);

    /** A whole response with a 2xx status was received. */
    bool hasRequestSuccesed() const;
    /** No whole response was received (see lastSysErrorCode()). */
    bool failed() const;
    /** The response (head and body) once received, else null. */
    const Response* response() const;
    /** The response status, or 0 when no response was received. */
    int responseStatusCode() const;
    /** The body of the response; moves it out (a second call gives an empty array). */
    QByteArray fetchMessageBodyBuffer();
    /** Why the request failed: an OS error number (timedOut, connectionRefused...), or noError. */
    SystemError::ErrorCode lastSysErrorCode() const;
    /** The URL of the last request. */
    QUrl url() const;

    void bindToAioThread(vela::network::aio::AbstractAioThread* aioThread) override;

protected:
    void stopWhileInAioThread() override;

private:
    class Session;

    explicit AsyncHttpClient(vela::network::aio::AbstractAioThread* aioThread);

    void startInAioThread();
    /** Completes the request in progress, if any, with interrupted. */
    void interruptRequest();
    void onSessionDone(
        std::uint64_t requestId,
        SystemError::ErrorCode errorCode,
        std::unique_ptr<Response> response);

    DoneHandler m_onDone; //< the owner's handler of the request's end
    std::chrono::milliseconds m_connectTimeout = kDefaultConnectTimeout; //< see class comment
    std::chrono::milliseconds m_responseTimeout = kDefaultResponseTimeout; //< see class comment
    std::uint64_t m_maxResponseBodySize = kDefaultMaxResponseBodySize; //< see class comment
    HttpHeaders m_additionalHeaders; //< sent with every request
    QByteArray m_method; //< the method of the current request
    QUrl m_url; //< the URL of the current request
    QByteArray m_contentType; //< type of the request body
    QByteArray m_requestBody; //< the request body
    std::shared_ptr<Session> m_session; //< the I/O of the request in progress; shared with its handlers
    std::unique_ptr<Response> m_response; //< the response received
    SystemError::ErrorCode m_lastError = SystemError::noError; //< outcome
    bool m_done = false; //< the request has finished (successfully or not)
    bool m_inProgress = false; //< a request has started and not completed yet
    std::uint64_t m_requestId = 0; //< number of the latest request; older completions are ignored
};

} // namespace vela_http
