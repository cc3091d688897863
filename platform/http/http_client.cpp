/*
 * Makes a blocking call out of one asynchronous request: get() and post() both go through
 * perform(), which starts the request and sleeps on a future until the completion handler fires.
 * The asynchronous client and the last error are shared by successive calls without a lock, so
 * calls on one object must not overlap.
 */
#include "platform/http/http_client.h"

#include <future>

#include "platform/aio/aio_thread_pool.h"
#include "platform/utils/assert.h"

namespace vela_http {



HttpClient::HttpClient():
    m_client(AsyncHttpClient::create())
{
}

HttpClient::~HttpClient()
{
    m_client->pleaseStopSync();
}

boost::optional<HttpClient::Result> HttpClient::get(const QUrl& url)
{
    return perform(Method::kGet, url, QByteArray(), QByteArray());
}

boost::optional<HttpClient::Result> HttpClient::post(
    const QUrl& url, QByteArray contentType, QByteArray body)
{
    return perform(Method::kPost, url, std::move(contentType), std::move(body));
}

boost::optional<HttpClient::Result> HttpClient::perform(
    const QByteArray& method, const QUrl& url, QByteArray contentType, QByteArray body)
{
    if (vela::network::aio::AioThreadPool::instance().currentThread())
    {
        VELA_ASSERT(false, "HttpClient must not be used on an I/O thread");
        m_lastError = SystemError::notSupported;
        return boost::none;
    }

    // The handler holds a reference to this local promise, so returning before the wait would
    // leave it dangling.
    std::promise<void> done;
    auto future = done.get_future();
    m_client->doRequest(
        method, url, std::move(contentType), std::move(body),
        [&done](AsyncHttpClientPtr) { done.set_value(); });
    future.wait();

    // Stored before the check for a response, so that lastSysErrorCode() can explain an empty
    // result. A 404 still yields a Result, as only a missing response counts as failure here.
    m_lastError = m_client->lastSysErrorCode();
    const Response* response = m_client->response();
    if (!response)
        return boost::none;
    Result result;
    result.statusCode = response->statusCode;
    result.headers = response->headers;
    result.body = m_client->fetchMessageBodyBuffer();
    return result;
}

void HttpClient::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_client->setConnectTimeout(timeout);
}

void HttpClient::setResponseTimeout(std::chrono::milliseconds timeout)
{
    m_client->setResponseTimeout(timeout);
}

void HttpClient::setMaxResponseBodySize(std::uint64_t bytes)
{
    m_client->setMaxResponseBodySize(bytes);
}

void HttpClient::setAdditionalHeaders(HttpHeaders headers)
{
    m_client->setAdditionalHeaders(std::move(headers));
}

} // namespace vela_http
