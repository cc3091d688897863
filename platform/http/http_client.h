#pragma once

#include <chrono>
#include <cstdint>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include "boost/optional.hpp"
#include "platform/http/async_http_client.h"

namespace vela_http {

/**
 * Blocking HTTP requests on top of AsyncHttpClient, for threads that may wait (tests, tools, the
 * service thread). Never call it on an I/O thread: it would wait for itself.
 * Time-outs and the response size cap are AsyncHttpClient's, with the same defaults.
 */
class HttpClient
{
public:
    struct Result
    {
        int statusCode = 0; //< the response status
        QByteArray body; //< the whole response body
        HttpHeaders headers; //< the response headers
    };

    HttpClient();
    ~HttpClient();

    /** The response, whatever its status; none when no whole response was received. */
    boost::optional<Result> get(const QUrl& url);
    boost::optional<Result> post(const QUrl& url, QByteArray contentType, QByteArray body);

    void setConnectTimeout(std::chrono::milliseconds timeout);
    void setResponseTimeout(std::chrono::milliseconds timeout);
    void setMaxResponseBodySize(std::uint64_t bytes);
    void setAdditionalHeaders(HttpHeaders headers);

    /** Why the last request failed (an OS error number), or noError. */
    SystemError::ErrorCode lastSysErrorCode() const { return m_lastError; }

private:
    boost::optional<Result> perform(
        const QByteArray& method, const QUrl& url, QByteArray contentType, QByteArray body);

    AsyncHttpClientPtr m_client; //< does the work on an I/O thread
    SystemError::ErrorCode m_lastError = SystemError::noError; //< outcome
};

} // namespace vela_http
