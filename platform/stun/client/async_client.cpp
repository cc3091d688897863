/*
 * Sends STUN messages over one stream socket, opened on demand, and routes what comes back to the
 * waiting handlers. A request gets a transaction id, an entry with a deadline in m_pendingRequests
 * and its bytes in m_sendQueue, which is sent one message at a time once the socket is connected.
 * Received bytes collect in m_readBuffer, where the parser finds messages for processMessage.
 * Connection state is used on the I/O thread without a lock, so calls from outside are dispatched
 * there; the two addresses are guarded by m_addressMutex instead. State is brought up to date
 * before handlers run, because a handler may send again or stop the client.
 */
#include "platform/stun/client/async_client.h"

#include <algorithm>

#include "platform/socket/socket_factory.h"
#include "platform/utils/log/log.h"

namespace vela::stun {

namespace {

constexpr int kReadChunkSize = 16 * 1024;

} // namespace

AsyncClient::AsyncClient():
    m_timer(getAioThread())
{
    // The parser writes into this one member for the client's whole life; processReadBuffer moves
    // each finished message out and clears it.
    m_parser.setMessage(&m_parsedMessage);
}

AsyncClient::~AsyncClient()
{
    // Has to happen in this destructor: once it ends, the members are destroyed and a virtual call
    // no longer reaches this class's stopWhileInAioThread.
    pleaseStopSync();
}

void AsyncClient::bindToAioThread(network::aio::AbstractAioThread* aioThread)
{
    network::aio::BasicPollable::bindToAioThread(aioThread);
    // The timer and the socket must share the client's thread, since their callbacks change the
    // request map and queues without a lock.
    m_timer.bindToAioThread(aioThread);
    if (m_socket)
        m_socket->bindToAioThread(aioThread);
}

void AsyncClient::connect(const SocketAddress& serverAddress)
{
    {
        utils::KwMutexLocker lock(&m_addressMutex);
        m_serverAddress = serverAddress;
    }
    // While a connection is up or being opened, this changes nothing but the stored address, which
    // is then used by the next connect.
    dispatch([this]() { connectInAioThread(); });
}

void AsyncClient::setServerAddress(const SocketAddress& serverAddress)
{
    utils::KwMutexLocker lock(&m_addressMutex);
    m_serverAddress = serverAddress;
}

void AsyncClient::setRequestTimeout(std::chrono::milliseconds timeout)
{
    // Applies to requests queued afterwards; those already pending keep the deadline they were
    // given.
    dispatch([this, timeout]() { m_requestTimeout = timeout; });
}

void AsyncClient::setIndicationHandler(int method, IndicationHandler handler)
{
    dispatch(
        [this, method, handler = std::move(handler)]() mutable
        {
            // Removing the entry for an empty handler means processMessage can call whatever it
            // finds, as calling an empty std::function throws.
            if (handler)
                m_indicationHandlers[method] = std::move(handler);
            else
                m_indicationHandlers.erase(method);
        });
}

void AsyncClient::setOnConnectionClosedHandler(ConnectionClosedHandler handler)
{
    dispatch([this, handler = std::move(handler)]() mutable { m_onConnectionClosed = std::move(handler); });
}

void AsyncClient::sendRequest(Message request, RequestHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, request = std::move(request)](RequestHandler handler) mutable
        {
            if (serverAddress().isNull())
            {
                handler(SystemError::notConnected, Message());
                return;
            }
            // An id of any length other than the STUN size is replaced; one of the right size is
            // kept, so a caller can choose its own.
            if (request.header.transactionId.size() != Header::kTransactionIdSize)
                request.header.transactionId = Header::makeTransactionId();
            const QByteArray transactionId = request.header.transactionId;
            // Two pending requests with one id could not be told apart when the response arrives,
            // so the second fails and the first stays untouched.
            if (m_pendingRequests.count(transactionId) > 0)
            {
                VELA_DEBUG(this, "Request %1 is already pending", request.header.toString());
                handler(SystemError::invalidData, Message());
                return;
            }
            PendingRequest pending;
            pending.handler = std::move(handler);
            // The clock starts when the request is queued, so the time spent connecting counts
            // against the time-out.
            pending.deadline = std::chrono::steady_clock::now() + m_requestTimeout;
            m_pendingRequests.emplace(transactionId, std::move(pending));
            armTimer();
            // While there is no connection this just stores the bytes; onConnected starts sending
            // them.
            queueBytes(request.serialize());
            if (m_state == State::disconnected)
                connectInAioThread();
        });
}

void AsyncClient::sendIndication(Message indication)
{
    dispatch(
        [this, indication = std::move(indication)]()
        {
            // Without a server address the indication stays queued until a later call opens a
            // connection.
            queueBytes(indication.serialize());
            if (m_state == State::disconnected && !serverAddress().isNull())
                connectInAioThread();
        });
}

SocketAddress AsyncClient::localAddress() const
{
    utils::KwMutexLocker lock(&m_addressMutex);
    return m_localAddress;
}

SocketAddress AsyncClient::serverAddress() const
{
    utils::KwMutexLocker lock(&m_addressMutex);
    return m_serverAddress;
}

bool AsyncClient::isConnected() const
{
    // Relies on the local address being set in onConnected and cleared on close or stop, so other
    // threads need not read m_state.
    return !localAddress().isNull();
}

void AsyncClient::stopWhileInAioThread()
{
    // The socket and timer go first, so that no I/O callback works on the state being cleared. The
    // connection-closed handler is not called on a stop.
    m_socket.reset();
    m_state = State::disconnected;
    m_timer.pleaseStopSync(false);
    m_sendQueue.clear();
    {
        utils::KwMutexLocker lock(&m_addressMutex);
        m_localAddress = SocketAddress();
    }
    // Every request still pending completes now, before the stop returns.
    auto pending = std::exchange(m_pendingRequests, {});
    for (auto& entry: pending)
        entry.second.handler(SystemError::interrupted, Message());
}

void AsyncClient::connectInAioThread()
{
    // Makes repeated calls harmless: requests sent while connecting all share the one attempt.
    if (m_state != State::disconnected)
        return;
    const SocketAddress address = serverAddress();
    if (address.isNull())
        return;

    m_socket = network::SocketFactory::createStreamSocket();
    m_socket->bindToAioThread(getAioThread());
    m_state = State::connecting;
    // A partial message left from the previous stream must not be joined to the first bytes of the
    // new one.
    m_parser.reset();
    m_readBuffer.clear();
    VELA_VERBOSE(this, "Connecting to STUN server %1", address);
    m_socket->connectAsync(
        address,
        [this](SystemError::ErrorCode errorCode) { onConnected(errorCode); });
}

void AsyncClient::onConnected(SystemError::ErrorCode errorCode)
{
    if (errorCode == SystemError::interrupted)
        return; //< the connection is being dropped (closed or stopped)
    if (errorCode != SystemError::noError)
    {
        VELA_DEBUG(this, "Failed to connect to STUN server %1. %2",
            serverAddress(), SystemError::toString(errorCode));
        closeConnection(errorCode);
        return;
    }

    m_state = State::connected;
    m_socket->setNoDelay(true);
    {
        utils::KwMutexLocker lock(&m_addressMutex);
        m_localAddress = m_socket->getLocalAddress();
    }
    VELA_VERBOSE(this, "Connected to STUN server %1 from %2", serverAddress(), localAddress());
    // Reading starts before the queue is flushed; from here on, each completed read or send starts
    // the next one.
    readNext();
    sendNext();
}

void AsyncClient::queueBytes(QByteArray bytes)
{
    m_sendQueue.push_back(std::move(bytes));
    sendNext();
}

void AsyncClient::sendNext()
{
    // One send at a time keeps messages whole and in order on the stream. Called in any other
    // state it does nothing, so callers need not check first.
    if (m_state != State::connected || m_sendInProgress || m_sendQueue.empty())
        return;
    m_sendInProgress = true;
    // The message stays at the front until onSent removes it. More can be queued meanwhile,
    // because push_back on a deque leaves references to existing elements valid.
    m_socket->sendAsync(
        m_sendQueue.front(),
        [this](SystemError::ErrorCode errorCode, std::size_t /*bytesSent*/) { onSent(errorCode); });
}

void AsyncClient::onSent(SystemError::ErrorCode errorCode)
{
    // Returns before touching any member, as whoever dropped the connection takes care of the
    // state.
    if (errorCode == SystemError::interrupted)
        return; //< the connection is being dropped (closed or stopped)
    m_sendInProgress = false;
    if (errorCode != SystemError::noError)
    {
        VELA_DEBUG(this, "Failed to send to STUN server %1. %2",
            serverAddress(), SystemError::toString(errorCode));
        closeConnection(errorCode);
        return;
    }
    m_sendQueue.pop_front();
    sendNext();
}

void AsyncClient::readNext()
{
    // Guarantees at least 16 KB of free room for the read, beyond any incomplete message still in
    // the buffer.
    if (m_readBuffer.capacity() - m_readBuffer.size() < kReadChunkSize)
        m_readBuffer.reserve(m_readBuffer.size() + kReadChunkSize);
    m_socket->readSomeAsync(
        &m_readBuffer,
        [this](SystemError::ErrorCode errorCode, std::size_t bytesRead) { onRead(errorCode, bytesRead); });
}

void AsyncClient::onRead(SystemError::ErrorCode errorCode, std::size_t bytesRead)
{
    if (errorCode == SystemError::interrupted)
        return; //< the connection is being dropped (closed or stopped)
    // A successful read of zero bytes is the end of the stream and is reported as connectionReset.
    if (errorCode != SystemError::noError || bytesRead == 0)
    {
        const SystemError::ErrorCode reason =
            errorCode != SystemError::noError ? errorCode : SystemError::connectionReset;
        VELA_DEBUG(this, "Connection to STUN server %1 is closed. %2",
            serverAddress(), SystemError::toString(reason));
        closeConnection(reason);
        return;
    }

    // On false the client is stopped or the connection closed, so no further read may be started
    // here.
    if (!processReadBuffer())
        return;
    if (m_state == State::connected)
        readNext();
}

bool AsyncClient::processReadBuffer()
{
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(m_readBuffer.size()) && m_state == State::connected)
    {
        std::size_t consumed = 0;
        // The view shares memory with m_readBuffer without copying, so the buffer is trimmed after
        // the loop and not inside it.
        const QByteArray data = QByteArray::fromRawData(
            m_readBuffer.constData() + offset, m_readBuffer.size() - static_cast<int>(offset));
        const utils::ParserState state = m_parser.parse(data, &consumed);
        offset += std::min<std::size_t>(consumed, data.size());
        if (state == utils::ParserState::done)
        {
            // Moved out and cleared before the handler runs, leaving the parser an empty message
            // to fill next.
            Message message = std::move(m_parsedMessage);
            m_parsedMessage.clear();
            if (!processMessage(std::move(message)) || isStopped())
                return false;
        }
        else if (state == utils::ParserState::failed)
        {
            VELA_DEBUG(this, "Bad message from STUN server %1: %2", serverAddress(), m_parser.errorText());
            // With framing intact, just the bad message is skipped and the loop goes on after it.
            // Once framing is lost, message boundaries can no longer be found, so the connection
            // is closed.
            if (m_parser.isFramingLost())
            {
                closeConnection(SystemError::invalidData);
                return false;
            }
        }
        else if (consumed == 0)
        {
            break;
        }
    }
    // Unconsumed bytes wait for the next read: if the parser takes 20 and then 28 of 50 bytes and
    // no more, offset is 48 and 2 bytes stay.
    m_readBuffer.remove(0, static_cast<int>(std::min<std::size_t>(offset, m_readBuffer.size())));
    return true;
}

bool AsyncClient::processMessage(Message message)
{
    if (message.header.messageClass == MessageClass::indication)
    {
        const auto it = m_indicationHandlers.find(message.header.method);
        if (it == m_indicationHandlers.end())
        {
            VELA_DEBUG(this, "Ignoring indication %1 from %2", message.header.toString(), serverAddress());
            return true;
        }
        IndicationHandler handler = it->second; // a copy: the handler may replace itself
        handler(std::move(message));
        return !isStopped();
    }

    if (message.header.messageClass == MessageClass::request)
    {
        VELA_DEBUG(this, "Ignoring request %1 from STUN server %2", message.header.toString(), serverAddress());
        return true;
    }

    // Other classes are treated as responses. An error response also completes with noError, so
    // the handler must look at the message class to learn the server's verdict.
    auto it = m_pendingRequests.find(message.header.transactionId);
    if (it == m_pendingRequests.end())
    {
        VELA_DEBUG(this, "Ignoring response %1 that matches no request", message.header.toString());
        return true;
    }
    // The entry is removed and the timer re-armed before the call, so the handler can send new
    // requests and a repeated response finds no match.
    RequestHandler handler = std::move(it->second.handler);
    m_pendingRequests.erase(it);
    armTimer();
    handler(SystemError::noError, std::move(message));
    return !isStopped();
}

bool AsyncClient::closeConnection(SystemError::ErrorCode reason)
{
    // Only a connection that was up can be lost: a failed connect fails the requests alone.
    const bool wasConnected = m_state == State::connected;
    // Everything is reset before a handler runs. A handler that sends a new request then finds the
    // client disconnected and opens a new connection, and its bytes are not cleared with the old
    // queue.
    m_socket.reset();
    m_state = State::disconnected;
    m_sendInProgress = false;
    m_sendQueue.clear();
    m_readBuffer.clear();
    m_parser.reset();
    {
        utils::KwMutexLocker lock(&m_addressMutex);
        m_localAddress = SocketAddress();
    }

    // Taking the whole map leaves requests added by the handlers out of this loop, so they do not
    // fail with the old connection.
    auto pending = std::exchange(m_pendingRequests, {});
    armTimer();
    // Each of them completes, also when one of the handlers stops the client.
    for (auto& entry: pending)
        entry.second.handler(reason, Message());
    if (isStopped())
        return false;
    if (wasConnected && m_onConnectionClosed)
    {
        // A copy, because the handler may replace itself while it runs.
        ConnectionClosedHandler handler = m_onConnectionClosed;
        handler(reason);
        if (isStopped())
            return false;
    }
    return true;
}

void AsyncClient::armTimer()
{
    if (m_pendingRequests.empty())
    {
        m_timer.cancelSync();
        return;
    }
    auto earliest = std::min_element(
        m_pendingRequests.begin(), m_pendingRequests.end(),
        [](const auto& left, const auto& right) { return left.second.deadline < right.second.deadline; });
    const auto now = std::chrono::steady_clock::now();
    const auto timeout = earliest->second.deadline > now
        ? std::chrono::duration_cast<std::chrono::milliseconds>(earliest->second.deadline - now)
            + std::chrono::milliseconds(1)
        : std::chrono::milliseconds(0);
    m_timer.start(timeout,
        [this](SystemError::ErrorCode errorCode)
        {
            if (errorCode == SystemError::noError)
                onTimer();
            // interrupted: re-armed, or the client stops
        });
}

void AsyncClient::onTimer()
{
    const auto now = std::chrono::steady_clock::now();
    // Handlers are collected first and called after the loop, since a handler that sends a request
    // changes the map being walked.
    std::vector<RequestHandler> expired;
    for (auto it = m_pendingRequests.begin(); it != m_pendingRequests.end();)
    {
        if (it->second.deadline <= now)
        {
            expired.push_back(std::move(it->second.handler));
            it = m_pendingRequests.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // Covers the requests that remain, or cancels the timer if none do; it comes before the
    // handlers, which may stop the client.
    armTimer();
    // Each of them completes, also when one of the handlers stops the client.
    const SocketAddress server = serverAddress();
    for (auto& handler: expired)
    {
        VELA_DEBUG(this, "Request to STUN server %1 has timed out", server);
        handler(SystemError::timedOut, Message());
    }
}

} // namespace vela::stun
