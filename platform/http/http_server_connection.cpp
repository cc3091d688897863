#include "platform/http/http_server_connection.h"

#include "platform/socket/buffered_stream_socket.h"
#include "platform/utils/log/log.h"

namespace vela_http {

using vela::network::AbstractStreamSocket;
using vela::network::BufferedStreamSocket;

// The base takes over the socket first, so the client address and the I/O thread are asked of the
// base and not of the moved-from parameter. The deadline starts here, which also covers a client
// that connects and sends nothing.
HttpServerConnection::HttpServerConnection(
    vela::network::server::StreamConnectionHolder<HttpServerConnection>* holder,
    std::unique_ptr<AbstractStreamSocket> socket,
    AbstractAuthenticationManager* authenticationManager,
    const AbstractMessageDispatcher* dispatcher,
    ConnectionLimits limits)
    :
    base_type(holder, std::move(socket)),
    m_authenticationManager(authenticationManager),
    m_dispatcher(dispatcher),
    m_limits(limits),
    m_clientEndpoint(getForeignAddress()),
    m_headTimer(getAioThread())
{
    messageParser().setMaxHeaderSize(m_limits.maxHeaderSize);
    messageParser().setMaxBodySize(m_limits.maxBodySize);
    armHeadTimer();
}

HttpServerConnection::~HttpServerConnection()
{
    // Stopped while this object is whole (the head timer, the handler, the send queue).
    pleaseStopSync();
    m_headTimer.pleaseStopSync();
}

void HttpServerConnection::bindToAioThread(vela::network::aio::AbstractAioThread* aioThread)
{
    base_type::bindToAioThread(aioThread);
    // The timer must follow the connection to its new thread, because its handler changes
    // connection state without a lock.
    m_headTimer.bindToAioThread(aioThread);
}

void HttpServerConnection::stopWhileInAioThread()
{
    // The timer goes first, since its handler captures this connection.
    m_headTimer.pleaseStopSync();
    m_currentHandler.reset();
    base_type::stopWhileInAioThread();
}

// Bytes that arrived behind an upgrade request are put in front of the socket's own data: if 5
// bytes of the new protocol came along with the request, the new owner reads those 5 first. With
// nothing held the plain socket is returned, and a null socket is passed on as null.
std::unique_ptr<AbstractStreamSocket> HttpServerConnection::takeSocket()
{
    m_headTimer.cancelSync();
    auto socket = base_type::takeSocket();
    QByteArray held = messageParser().takeHeldInput();
    messageParser().setHoldInput(false);
    if (!socket || held.isEmpty())
        return socket;
    auto buffered = std::make_unique<BufferedStreamSocket>(std::move(socket));
    buffered->injectRecvData(std::move(held), BufferedStreamSocket::Inject::replace);
    return buffered;
}

void HttpServerConnection::armHeadTimer()
{
    m_headTimer.start(
        m_limits.requestHeadTimeout,
        [this](SystemError::ErrorCode errorCode)
        {
            if (errorCode != SystemError::noError)
                return; //< interrupted: the head came, or the connection ends
            VELA_DEBUG(this, "Closing connection from %1: no complete request head within %2 ms",
                m_clientEndpoint, (qint64) m_limits.requestHeadTimeout.count());
            closeOnOwnInitiative(SystemError::timedOut);
        });
}

void HttpServerConnection::closeOnOwnInitiative(SystemError::ErrorCode reason)
{
    m_headTimer.cancelSync();
    handleSocketError(reason);
}

void HttpServerConnection::processMessage(Message message)
{
    // The head of a request is complete; its body (if any) follows.
    m_headTimer.cancelSync();
    if (!message.request())
    {
        // A message that is not a request leaves an empty Request in its place, so it is queued
        // and answered in its turn like the others.
        m_requestBeingRead = Request();
        return;
    }
    m_requestBeingRead = std::move(*message.request());
    VELA_VERBOSE(this, "%1 %2 from %3", m_requestBeingRead->method, m_requestBeingRead->target,
        m_clientEndpoint);
}

void HttpServerConnection::processSomeMessageBody(QByteArray buffer)
{
    if (m_requestBeingRead)
        m_requestBeingRead->messageBody.append(buffer);
}

void HttpServerConnection::processMessageEnd()
{
    if (!m_requestBeingRead || m_closing)
        return;

    // What follows an upgrade request is not HTTP until the handler has refused the upgrade.
    if (hasHeader(m_requestBeingRead->headers, "Upgrade"))
        messageParser().setHoldInput(true);

    m_pendingRequests.push_back(std::move(*m_requestBeingRead));
    m_requestBeingRead.reset();
    // The request being served has already left the queue and is not counted. With a limit of 32,
    // one request can be in service while 32 wait, and the next one closes the connection. The
    // check comes before an idle connection takes its request out, so a limit of 0 would refuse
    // even the first.
    if (m_pendingRequests.size() > m_limits.maxPipelinedRequests)
    {
        VELA_DEBUG(this, "Closing connection from %1: more than %2 pipelined requests",
            m_clientEndpoint, (qint64) m_limits.maxPipelinedRequests);
        closeOnOwnInitiative(SystemError::connectionAbort);
        return;
    }
    // When an answer is still under way, its write callback in sendResponse() picks up the queued
    // request instead.
    if (!m_requestInProgress)
        processNextRequest();
}

bool HttpServerConnection::onParserFailed()
{
    // HTTP cannot find the next request behind a bad one: parsing stops either way.
    if (messageParser().isHoldingInput() || m_closing)
        return false;
    switch (messageParser().error())
    {
        case MessageParser::Error::headerTooLarge:
            VELA_DEBUG(this, "Request head from %1 exceeds %2 bytes", m_clientEndpoint,
                (qint64) m_limits.maxHeaderSize);
            sendErrorAndClose(StatusCode::requestHeaderFieldsTooLarge);
            break;
        case MessageParser::Error::bodyTooLarge:
            VELA_DEBUG(this, "Request body from %1 exceeds %2 bytes", m_clientEndpoint,
                (qint64) m_limits.maxBodySize);
            sendErrorAndClose(StatusCode::payloadTooLarge);
            break;
        default:
            VELA_DEBUG(this, "Bad HTTP request from %1", m_clientEndpoint);
            sendErrorAndClose(StatusCode::badRequest);
            break;
    }
    return false;
}

// Waiting requests are dropped, even well-formed ones. If A is being served and B waits when a bad
// request arrives, B is discarded, A still gets its answer, and the connection closes after it
// without an error answer. The error status is sent only when nothing is in progress.
void HttpServerConnection::sendErrorAndClose(int statusCode)
{
    m_headTimer.cancelSync();
    m_pendingRequests.clear();
    m_closing = true;
    if (m_requestInProgress)
        return; //< The answer in progress closes the connection once written.
    m_requestInProgress = true;
    Message message(MessageType::response);
    message.response()->statusCode = statusCode;
    sendResponse(std::move(message), /*closeAfter*/ true, ConnectionEvents());
}

void HttpServerConnection::processNextRequest()
{
    if (m_pendingRequests.empty() || m_closing)
        return;
    m_requestInProgress = true;
    m_currentRequest = std::move(m_pendingRequests.front());
    m_pendingRequests.pop_front();
    // The handler receives this copy and may consume it. The original stays in m_currentRequest,
    // because sendResponse() later needs its method and version, and onRequestProcessed() its
    // keep-alive wish.
    Request request = *m_currentRequest;

    vela::utils::stree::ResourceContainer authInfo;
    // Without a manager every request passes and authInfo stays empty.
    if (m_authenticationManager)
    {
        Message refusal(MessageType::response);
        // 401 is only the preset; the manager can fill in another status or add headers. A body it
        // sets is removed below.
        refusal.response()->statusCode = StatusCode::unauthorized;
        if (!m_authenticationManager->authenticate(
                request, m_clientEndpoint, &authInfo, refusal.response()))
        {
            VELA_DEBUG(this, "%1 %2 from %3 is not authorized", request.method, request.target,
                m_clientEndpoint);
            refusal.response()->messageBody.clear();
            sendResponse(std::move(refusal), !request.isKeepAlive(), ConnectionEvents());
            return;
        }
    }

    // Rewriting changes only the copy and comes after authentication, so the manager sees the URL
    // as it arrived. The dispatcher matches the decoded path: "/a%20b" is looked up as "/a b".
    m_dispatcher->applyModRewrite(&request.url);
    const QString path = request.url.path(QUrl::FullyDecoded);
    m_currentHandler = m_dispatcher->getHandler(request.method, path);
    if (!m_currentHandler && request.method == Method::kHead)
        m_currentHandler = m_dispatcher->getHandler(Method::kGet, path);
    if (!m_currentHandler)
    {
        VELA_DEBUG(this, "No handler for %1 %2 from %3", request.method, path, m_clientEndpoint);
        Message notFound(MessageType::response);
        notFound.response()->statusCode = StatusCode::notFound;
        sendResponse(std::move(notFound), !request.isKeepAlive(), ConnectionEvents());
        return;
    }

    // The handler may answer from any thread, at once or later: the answer is always queued to
    // this connection's thread, and dropped when the connection is gone by then.
    auto completion =
        [aioThread = getAioThread(), stopped = stoppedToken(), this](RequestResult result) mutable
        {
            // The flag is tested in the posted task, not here, because the connection may stop
            // between the two; this must not be dereferenced before that test. The token is moved
            // into the task, so a handler must complete its request once only.
            aioThread->post(
                [stopped = std::move(stopped), this, result = std::move(result)]() mutable
                {
                    if (!stopped->load(std::memory_order_acquire))
                        onRequestProcessed(std::move(result));
                });
        };
    m_currentHandler->handleRequest(this, std::move(authInfo), std::move(request), std::move(completion));
}

void HttpServerConnection::onRequestProcessed(RequestResult result)
{
    // A result that finds its request or handler already gone is dropped.
    if (!m_currentRequest || !m_currentHandler)
        return;

    Message message(MessageType::response);
    Response& response = *message.response();
    // The headers are copied while the handler still exists; it is destroyed before the answer is
    // sent.
    response.headers = m_currentHandler->response()->headers;
    response.statusCode = result.statusCode;
    if (result.body)
    {
        // The type of the body wins over a Content-Type the handler set itself.
        insertOrReplaceHeader(&response.headers, "Content-Type", result.body->mimeType());
        response.messageBody = result.body->takeBody();
    }
    const Request& request = *m_currentRequest;
    // With 101 the parser goes on holding its input, so that takeSocket() can hand the bytes over.
    // With another status parsing resumes, and the connection can be kept if nothing was held.
    const bool switching = result.statusCode == StatusCode::switchingProtocols;
    if (!switching && messageParser().isHoldingInput())
    {
        // The upgrade was refused. Bytes that came after the request cannot be given back to the
        // parser, so such a connection is not kept.
        const QByteArray held = messageParser().takeHeldInput();
        messageParser().setHoldInput(false);
        if (!held.isEmpty())
        {
            VELA_DEBUG(this, "Refused upgrade from %1 was followed by %2 bytes; closing",
                m_clientEndpoint, held.size());
            m_closing = true;
        }
    }
    m_currentHandler.reset();
    sendResponse(
        std::move(message), m_closing || !request.isKeepAlive(), std::move(result.connectionEvents));
}

// Every answer leaves through here, whether from a handler or from the connection itself. For a
// request that could not be parsed m_currentRequest is empty, so the HEAD and HTTP/1.0 rules do
// not apply to it.
void HttpServerConnection::sendResponse(Message message, bool closeAfter, ConnectionEvents events)
{
    Response& response = *message.response();
    const bool isHead = m_currentRequest && m_currentRequest->method == Method::kHead;
    const bool isHttp10 = m_currentRequest && m_currentRequest->version == HttpVersion{1, 0};
    response.version = {1, 1};
    if (!hasHeader(response.headers, "Server"))
        response.headers.emplace("Server", "vela_http");
    if (StatusCode::isMessageBodyAllowed(response.statusCode))
    {
        // The length must be taken before a HEAD answer loses its body: 512 bytes from a GET
        // handler give a Content-Length of 512 with no body behind it.
        insertOrReplaceHeader(
            &response.headers, "Content-Length", QByteArray::number(response.messageBody.size()));
    }
    else
    {
        response.messageBody.clear();
        response.headers.erase("Content-Length");
    }
    if (isHead)
        response.messageBody.clear(); //< The head tells the length of the body it does not carry.
    // For 101 the Connection header is left as the handler set it, since it has to name the
    // upgrade.
    if (response.statusCode != StatusCode::switchingProtocols)
    {
        if (closeAfter)
            insertOrReplaceHeader(&response.headers, "Connection", "close");
        else if (isHttp10)
            insertOrReplaceHeader(&response.headers, "Connection", "keep-alive");
    }
    // Set before the write starts, so that requests arriving meanwhile are ignored by
    // processMessageEnd().
    if (closeAfter)
        m_closing = true;

    sendMessage(
        std::move(message),
        [this, closeAfter, events = std::make_shared<ConnectionEvents>(std::move(events))](
            SystemError::ErrorCode errorCode)
        {
            // After a failed write the after-send action does not run, and m_requestInProgress
            // stays set, so no further request starts.
            if (errorCode != SystemError::noError)
                return;
            m_currentRequest.reset();
            m_requestInProgress = false;
            if (events->onResponseHasBeenSent)
            {
                auto action = std::move(events->onResponseHasBeenSent);
                action(this);
                if (!socket())
                {
                    // The socket has been taken: this connection is over.
                    handleSocketError(SystemError::connectionAbort);
                    return;
                }
            }
            // m_closing: a bad request arrived while this answer was being written.
            if (closeAfter || m_closing)
            {
                closeOnOwnInitiative(SystemError::connectionAbort);
                return;
            }
            // The deadline for the next head starts only when nothing is waiting; a queued request
            // already has its head.
            if (m_pendingRequests.empty())
                armHeadTimer();
            else
                processNextRequest();
        });
}

} // namespace vela_http
