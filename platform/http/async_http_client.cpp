/*
 * Runs one HTTP or HTTPS request at a time on an I/O thread and hands the client itself to a done
 * handler. The public calls store the request in members and move to that thread, where
 * startInAioThread() builds the message and gives it to a new Session. The Session chains resolve,
 * connect, TLS handshake, write, head and body; a failing step ends the chain through finish().
 * onSessionDone() then records the response or the error and calls the handler. Stop, destruction
 * and a newer request go through interruptRequest() instead, which detaches the Session and
 * completes the request as interrupted.
 */
#include "platform/http/async_http_client.h"

#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/aio/aio_thread_pool.h"
#include "platform/utils/log/log.h"

namespace vela_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;


namespace {

/**
 * OpenSSL keeps state per thread; the I/O threads outlive main(), so OpenSSL's own clean-up at exit
 * must not run before they have stopped (their state is freed when they exit).
 */
void initializeOpenSslOnce()
{
    // Clients on different I/O threads can make their first https request at the same moment;
    // call_once lets one initialise while the others wait.
    static std::once_flag once;
    std::call_once(once, []() { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

// Maps Asio and Beast errors to the system codes the client reports. Errors of the system
// categories already carry such a code, so a refused connection passes through as ECONNREFUSED.
// End-of-stream errors belong to other categories and need their own case: a server that closes in
// the middle of a body gives partial_message, reported as connectionReset.
SystemError::ErrorCode toErrorCode(const boost::system::error_code& ec)
{
    if (!ec)
        return SystemError::noError;
    if (ec == beast::http::error::body_limit || ec == beast::http::error::header_limit)
        return SystemError::messageTooLarge;
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
        || ec == asio::error::no_data)
    {
        return SystemError::hostNotFound;
    }
    if (ec.category() == boost::system::system_category()
        || ec.category() == boost::system::generic_category())
    {
        return ec.value();
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream
        || ec == beast::http::error::partial_message)
    {
        return SystemError::connectionReset;
    }
    return SystemError::invalidData; //< TLS failures, malformed responses.
}

} // namespace

/**
 * The I/O of one request. Its handlers hold it, so it outlives the client when the client is
 * stopped with operations pending; cancel() drops the completion, so that nothing reaches the
 * client afterwards (the client completes the request itself then).
 */
class AsyncHttpClient::Session: public std::enable_shared_from_this<AsyncHttpClient::Session>
{
public:
    using Completion = std::function<void(SystemError::ErrorCode, std::unique_ptr<Response>)>;

    // Creates either the TLS stream or the plain socket, never both; the other pointer stays null,
    // and later steps test m_tlsStream to tell https from http.
    Session(asio::io_context& ioContext, bool useTls):
        m_resolver(ioContext),
        m_timer(ioContext)
    {
        if (useTls)
        {
            // Must come before the context: creating one initialises OpenSSL implicitly, with its
            // exit handler registered.
            initializeOpenSslOnce();
            m_tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
            m_tlsContext->set_default_verify_paths();
            // A stream copies the verify settings of its context when it is created, so they are
            // set before the stream is made.
            m_tlsContext->set_verify_mode(ssl::verify_peer);
            m_tlsStream = std::make_unique<ssl::stream<tcp::socket>>(ioContext, *m_tlsContext);
        }
        else
        {
            m_socket = std::make_unique<tcp::socket>(ioContext);
        }
    }

    // Starts the chain of operations. The Session must already be owned by a shared_ptr, because
    // each handler takes shared_from_this() to keep it alive.
    void start(
        std::string host, quint16 port, beast::http::request<beast::http::string_body> request,
        std::chrono::milliseconds connectTimeout, std::chrono::milliseconds responseTimeout,
        std::uint64_t maxBodySize, bool skipBody, Completion completion)
    {
        m_host = std::move(host);
        m_request = std::move(request);
        m_responseTimeout = responseTimeout;
        m_completion = std::move(completion);
        m_parser.emplace();
        m_parser->header_limit(kMaxResponseHeaderSize);
        // Beast applies this limit while the body arrives, which also stops a chunked body that
        // announces no length. The copy in m_maxBodySize serves the check of the announced length
        // in readResponse().
        m_parser->body_limit(maxBodySize);
        m_maxBodySize = maxBodySize;
        // An answer to HEAD may carry a Content-Length with no body after it; without skip the
        // read would wait for bytes that never come.
        m_parser->skip(skipBody);

        // This one period covers resolving, connecting and the TLS handshake together, since the
        // timer is not armed again until sendRequest().
        armTimer(connectTimeout);
        m_resolver.async_resolve(
            m_host, std::to_string(port),
            [self = shared_from_this()](
                const boost::system::error_code& ec, const tcp::resolver::results_type& results)
            {
                self->onResolved(ec, results);
            });
    }

    /** Drops every pending operation; no completion is called afterwards. */
    void cancel()
    {
        // Cancelled operations still run their handlers later. The flag makes checkError() and the
        // timer handler return at once, and the Session is freed when the last of them lets go of
        // it.
        m_cancelled = true;
        m_completion = nullptr;
        boost::system::error_code ignored;
        m_timer.cancel();
        m_resolver.cancel();
        lowestLayer().close(ignored);
    }

private:
    // The TCP socket under either kind of connection, so connecting, setting options and closing
    // need no separate TLS case.
    tcp::socket& lowestLayer() { return m_tlsStream ? m_tlsStream->next_layer() : *m_socket; }

    void armTimer(std::chrono::milliseconds timeout)
    {
        // Setting a new expiry cancels the wait in progress, whose handler then gets an error and
        // returns without touching the connection.
        m_timer.expires_after(timeout);
        m_timer.async_wait(
            [self = shared_from_this()](const boost::system::error_code& ec)
            {
                if (ec || self->m_cancelled)
                    return;
                // The timer does not complete the request itself. Closing the socket makes the
                // pending operation fail with operation_aborted, and checkError() sees this flag
                // and reports timedOut instead of a cancelled operation.
                self->m_timedOut = true;
                boost::system::error_code ignored;
                self->m_resolver.cancel();
                self->lowestLayer().close(ignored);
            });
    }

    // Returns true when the calling handler must stop. Cancellation is tested before `ec`, because
    // an operation that had succeeded before cancel() must not start the next step either.
    bool checkError(const boost::system::error_code& ec)
    {
        if (m_cancelled)
            return true;
        if (!ec)
            return false;
        finish(m_timedOut ? SystemError::timedOut : toErrorCode(ec), nullptr);
        return true;
    }

    void onResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
    {
        if (checkError(ec))
            return;
        // Tries the resolved endpoints in turn until one accepts, all within the connect time-out.
        asio::async_connect(
            lowestLayer(), results,
            [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&)
            {
                self->onConnected(ec);
            });
    }

    void onConnected(const boost::system::error_code& ec)
    {
        if (checkError(ec))
            return;
        boost::system::error_code ignored;
        // Failure is ignored: without the option small writes may be delayed, but the request
        // still works.
        lowestLayer().set_option(tcp::no_delay(true), ignored);
        if (!m_tlsStream)
        {
            sendRequest(*m_socket);
            return;
        }

        const std::string& host = m_host;
        // SNI, and the certificate must name the host.
        if (!SSL_set_tlsext_host_name(m_tlsStream->native_handle(), host.c_str()))
        {
            finish(SystemError::invalidData, nullptr);
            return;
        }
        // Checking the chain alone would accept a valid certificate issued for another host. The
        // callback has to be in place before the handshake starts.
        m_tlsStream->set_verify_callback(ssl::host_name_verification(host));
        m_tlsStream->async_handshake(
            ssl::stream_base::client,
            [self = shared_from_this()](const boost::system::error_code& ec)
            {
                if (self->checkError(ec))
                    return;
                self->sendRequest(*self->m_tlsStream);
            });
    }

    template<typename Stream>
    void sendRequest(Stream& stream)
    {
        m_timer.cancel();
        // The response time-out starts here and covers sending the request and reading the head
        // and the whole body; it is not renewed as data arrives.
        armTimer(m_responseTimeout);
        // Beast keeps a reference to the message until the write ends, so the request lives in a
        // member. `stream` can be captured by reference because the Session owns it and `self`
        // keeps the Session alive.
        beast::http::async_write(
            stream, m_request,
            [self = shared_from_this(), &stream](const boost::system::error_code& ec, std::size_t)
            {
                if (self->checkError(ec))
                    return;
                self->readResponse(stream);
            });
    }

    template<typename Stream>
    void readResponse(Stream& stream)
    {
        // The head first: the announced length is checked before any body byte is read (Beast
        // does not check it when head and body come in one piece).
        beast::http::async_read_header(
            stream, m_buffer, *m_parser,
            [self = shared_from_this(), &stream](const boost::system::error_code& ec, std::size_t)
            {
                if (self->checkError(ec))
                    return;
                const auto length = self->m_parser->content_length();
                if (length && *length > self->m_maxBodySize)
                {
                    self->finish(SystemError::messageTooLarge, nullptr);
                    return;
                }
                self->readBody(stream);
            });
    }

    template<typename Stream>
    void readBody(Stream& stream)
    {
        // Uses the same buffer and parser as the head: reading the head may already have pulled
        // the first body bytes into m_buffer, and they would be lost with a new one.
        beast::http::async_read(
            stream, m_buffer, *m_parser,
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t)
            {
                if (self->checkError(ec))
                    return;
                self->onResponse();
            });
    }

    // Copies the parsed message into the client's own Response, so nothing in it points into the
    // parser, which goes away with the Session.
    void onResponse()
    {
        auto& message = m_parser->get();
        auto response = std::make_unique<Response>();
        response->statusCode = (int) message.result_int();
        response->reasonPhrase = QByteArray(message.reason().data(), (int) message.reason().size());
        // Beast packs the version into one number: 11 becomes {1, 1}.
        response->version = {(int) message.version() / 10, (int) message.version() % 10};
        for (const auto& field: message)
        {
            response->headers.emplace(
                QByteArray(field.name_string().data(), (int) field.name_string().size()),
                QByteArray(field.value().data(), (int) field.value().size()));
        }
        response->messageBody = QByteArray(message.body().data(), (int) message.body().size());
        finish(SystemError::noError, std::move(response));
    }

    // The single end of a request that was not cancelled. The connection is closed after success
    // too, in line with the "Connection: close" header that is sent by default; it is not reused.
    void finish(SystemError::ErrorCode errorCode, std::unique_ptr<Response> response)
    {
        m_timer.cancel();
        boost::system::error_code ignored;
        lowestLayer().close(ignored);
        // Moved out before the call, so the member is already empty while the completion runs and
        // it cannot be called twice. The completion drops the client's reference to this Session;
        // the `self` of the running handler keeps it alive until this returns.
        auto completion = std::move(m_completion);
        m_completion = nullptr;
        if (completion && !m_cancelled)
            completion(errorCode, std::move(response));
    }

    tcp::resolver m_resolver; //< resolves the URL's host
    asio::steady_timer m_timer; //< the connect, then the response time-out
    std::unique_ptr<ssl::context> m_tlsContext; //< TLS settings (https only)
    std::unique_ptr<ssl::stream<tcp::socket>> m_tlsStream; //< the connection (https only)
    std::unique_ptr<tcp::socket> m_socket; //< the connection (http only)
    std::string m_host; //< the host of the URL (no Qt data shared with the client's thread)
    beast::http::request<beast::http::string_body> m_request; //< the request being sent
    beast::flat_buffer m_buffer; //< receive buffer of the response
    boost::optional<beast::http::response_parser<beast::http::string_body>> m_parser; //< the response
    std::chrono::milliseconds m_responseTimeout{0}; //< armed once the request goes out
    std::uint64_t m_maxBodySize = 0; //< the response body cap
    Completion m_completion; //< the client's handler; empty once called or cancelled
    bool m_timedOut = false; //< the timer closed the socket
    bool m_cancelled = false; //< the client stopped the request
};

AsyncHttpClient::AsyncHttpClient(vela::network::aio::AbstractAioThread* aioThread):
    BasicPollable(aioThread)
{
}

AsyncHttpClient::~AsyncHttpClient()
{
    // Stops the client while its members still exist; a request in progress is completed by
    // interruptRequest() on the way.
    pleaseStopSync();
}

AsyncHttpClientPtr AsyncHttpClient::create()
{
    return create(vela::network::aio::AioThreadPool::instance().next());
}

AsyncHttpClientPtr AsyncHttpClient::create(vela::network::aio::AbstractAioThread* aioThread)
{
    // Deferred deletion: an owner may drop the client from its done handler.
    return AsyncHttpClientPtr(new AsyncHttpClient(aioThread), vela::network::aio::DeferredDelete());
}

void AsyncHttpClient::setOnDone(DoneHandler handler)
{
    // The handler stays for later requests too, until another one is set here or passed with a
    // request.
    m_onDone = std::move(handler);
}

void AsyncHttpClient::doGet(const QUrl& url)
{
    doRequest(Method::kGet, url, QByteArray(), QByteArray());
}

void AsyncHttpClient::doGet(const QUrl& url, DoneHandler handler)
{
    doRequest(Method::kGet, url, QByteArray(), QByteArray(), std::move(handler));
}

void AsyncHttpClient::doPost(const QUrl& url, QByteArray contentType, QByteArray body, DoneHandler handler)
{
    doRequest(Method::kPost, url, std::move(contentType), std::move(body), std::move(handler));
}

// Stores the request and starts it on the I/O thread: at once when already there and not stopped,
// otherwise through a posted task. An empty `handler` leaves the one set before in place.
void AsyncHttpClient::doRequest(
    QByteArray method, const QUrl& url, QByteArray contentType, QByteArray body, DoneHandler handler)
{
    // Arguments are stored before going to the I/O thread; a client runs one request at a time.
    if (handler)
        m_onDone = std::move(handler);
    m_method = std::move(method);
    m_url = url;
    m_contentType = std::move(contentType);
    m_requestBody = std::move(body);
    if (isInSelfAioThread() && !isStopped())
    {
        startInAioThread();
        return;
    }
    // Crosses threads: the client may stop or be released before the request starts. It then
    // completes all the same, with interrupted (and no client once the client is gone).
    getAioThread()->post(
        [this, stopped = stoppedToken(), weakSelf = weak_from_this(), onDone = m_onDone]()
        {
            // Checked before `this` is used, since the client may be gone by now. For the same
            // reason the handler was copied into the task.
            if (!stopped->load(std::memory_order_acquire))
            {
                startInAioThread();
                return;
            }
            auto self = weakSelf.lock();
            if (self)
            {
                // The same outcome interruptRequest() leaves, so the handler reads one consistent
                // state whichever way the request was stopped.
                m_lastError = SystemError::interrupted;
                m_response.reset();
                m_done = true;
            }
            if (onDone)
                onDone(std::move(self));
        });
}

// Detaches the Session and, if a request was running, completes it as interrupted. The Session is
// cancelled before it is released, because its pending handlers keep it alive and would otherwise
// still report to this client.
void AsyncHttpClient::interruptRequest()
{
    if (m_session)
        m_session->cancel();
    m_session.reset();
    // An idle or finished client has nothing to complete, so stopping it does not call the handler
    // a second time.
    if (!m_inProgress)
        return;
    m_inProgress = false;
    m_lastError = SystemError::interrupted;
    m_response.reset();
    m_done = true;
    VELA_DEBUG(this, "%1 %2 is interrupted", m_method, m_url.toString(QUrl::RemoveUserInfo));
    // Called through a copy: the handler may start a new request with another handler, and
    // replacing m_onDone would destroy the function while it runs.
    DoneHandler handler = m_onDone;
    if (handler)
        handler(weak_from_this().lock()); //< null when the destructor interrupts
}

void AsyncHttpClient::startInAioThread()
{
    // A request still in progress is replaced: it completes (interrupted) first.
    interruptRequest();
    m_response.reset();
    m_lastError = SystemError::noError;
    m_done = false;
    m_inProgress = true;
    // Lets onSessionDone() tell a late result from a current one. If request 1 has posted its
    // failure and request 2 starts before that task runs, the task brings 1 while m_requestId is
    // 2, and it is dropped.
    const std::uint64_t requestId = ++m_requestId;

    const QString scheme = m_url.scheme().toLower();
    const bool useTls = scheme == QLatin1String("https");
    if ((!useTls && scheme != QLatin1String("http")) || m_url.host().isEmpty())
    {
        VELA_DEBUG(this, "Unsupported URL %1", m_url.toString(QUrl::RemoveUserInfo));
        // Posted rather than called, so that the done handler does not run inside the caller's
        // doRequest().
        post([this, requestId]() { onSessionDone(requestId, SystemError::invalidData, nullptr); });
        return;
    }

    namespace http = beast::http;
    http::request<http::string_body> request;
    request.method_string(beast::string_view(m_method.constData(), (std::size_t) m_method.size()));
    QByteArray target = m_url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
    request.target(beast::string_view(target.constData(), (std::size_t) target.size()));
    request.version(11);
    const quint16 port = (quint16) m_url.port(useTls ? 443 : 80);
    const bool defaultPort = port == (useTls ? 443 : 80);
    const QByteArray host = m_url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 8080
    // gives "[::1]:8080". The scheme's default port is left out.
    const QByteArray hostHeader = (host.contains(':') ? '[' + host + ']' : host)
        + (defaultPort ? QByteArray() : ':' + QByteArray::number(port));
    request.set(http::field::host, hostHeader.toStdString());
    request.set(http::field::user_agent, "vela_http");
    request.set(http::field::connection, "close");
    // set() replaces a field of the same name, so additional headers override the three defaults
    // above. A content type passed with the request is set later and wins over one given here.
    for (const auto& [name, value]: m_additionalHeaders)
        request.set(name.toStdString(), value.toStdString());
    // POST and PUT come here with an empty body too: prepare_payload() then writes
    // "Content-Length: 0", which tells the server not to expect a body.
    if (!m_requestBody.isEmpty() || m_method == Method::kPost || m_method == Method::kPut)
    {
        if (!m_contentType.isEmpty())
            request.set(http::field::content_type, m_contentType.toStdString());
        request.body().assign(m_requestBody.constData(), (std::size_t) m_requestBody.size());
        request.prepare_payload();
    }

    // The Session works on the io_context of the client's own thread, so its handlers and the
    // client share state without locks.
    m_session = std::make_shared<Session>(getAioThread()->ioContext(), useTls);
    // The session calls back only while it is the client's: cancel() (replacement, stop,
    // destruction) drops its completion, and interruptRequest() completes the request instead.
    m_session->start(
        m_url.host().toStdString(), port, std::move(request), m_connectTimeout, m_responseTimeout,
        m_maxResponseBodySize, m_method == Method::kHead,
        [this, requestId](SystemError::ErrorCode errorCode, std::unique_ptr<Response> response)
        {
            onSessionDone(requestId, errorCode, std::move(response));
        });
}

void AsyncHttpClient::onSessionDone(
    std::uint64_t requestId, SystemError::ErrorCode errorCode, std::unique_ptr<Response> response)
{
    // A result is accepted once, and only for the latest request; interruptRequest() clears
    // m_inProgress, so what arrives after it is ignored.
    if (requestId != m_requestId || !m_inProgress)
        return; //< A replaced or interrupted request.
    // The owner has released the client: its destruction is queued and completes the request.
    AsyncHttpClientPtr self = weak_from_this().lock();
    if (!self)
        return;
    // The state is final before the handler runs, so the handler can read the result or start the
    // next request on this client.
    m_inProgress = false;
    m_session.reset();
    m_lastError = errorCode;
    m_response = std::move(response);
    m_done = true;
    if (m_response)
    {
        VELA_VERBOSE(this, "%1 %2: %3", m_method, m_url.toString(QUrl::RemoveUserInfo),
            m_response->statusCode);
    }
    else
    {
        VELA_DEBUG(this, "%1 %2 has failed: %3", m_method, m_url.toString(QUrl::RemoveUserInfo),
            SystemError::toString(errorCode));
    }

    // The handler may release the client: its deletion is deferred (see create()).
    DoneHandler handler = m_onDone;
    if (!handler)
        return;
    handler(std::move(self));
}

// The time-outs, the body limit and the additional headers are unguarded members read when the
// request starts on the I/O thread, so set them before doRequest(). A request already running
// keeps the values it started with.
void AsyncHttpClient::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_connectTimeout = timeout;
}

void AsyncHttpClient::setResponseTimeout(std::chrono::milliseconds timeout)
{
    m_responseTimeout = timeout;
}

void AsyncHttpClient::setMaxResponseBodySize(std::uint64_t bytes)
{
    m_maxResponseBodySize = bytes;
}

void AsyncHttpClient::setAdditionalHeaders(HttpHeaders headers)
{
    m_additionalHeaders = std::move(headers);
}

// An answer with an error status makes both this and failed() false: failed() only tells that no
// response was received.
bool AsyncHttpClient::hasRequestSuccesed() const
{
    return m_response && StatusCode::isSuccessCode(m_response->statusCode);
}

bool AsyncHttpClient::failed() const
{
    return !m_response;
}

const Response* AsyncHttpClient::response() const
{
    return m_response.get();
}

int AsyncHttpClient::responseStatusCode() const
{
    // 0 stands for no response, which covers a failed or interrupted request and one still
    // running.
    return m_response ? m_response->statusCode : 0;
}

QByteArray AsyncHttpClient::fetchMessageBodyBuffer()
{
    if (!m_response)
        return QByteArray();
    QByteArray body;
    // The swap takes the body without copying it and leaves the response's empty. Status and
    // headers stay readable, and a second call returns an empty array.
    body.swap(m_response->messageBody);
    return body;
}

SystemError::ErrorCode AsyncHttpClient::lastSysErrorCode() const
{
    return m_lastError;
}

QUrl AsyncHttpClient::url() const
{
    return m_url;
}

void AsyncHttpClient::bindToAioThread(vela::network::aio::AbstractAioThread* aioThread)
{
    // A Session keeps the io_context it was created with, so bind the client before starting a
    // request.
    BasicPollable::bindToAioThread(aioThread);
}

void AsyncHttpClient::stopWhileInAioThread()
{
    // Runs on the I/O thread for an explicit stop as well as for the destructor, so both complete
    // a pending request in the same way.
    interruptRequest();
}

} // namespace vela_http
