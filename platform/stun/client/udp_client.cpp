#include "platform/stun/client/udp_client.h"

#include "platform/stun/message_parser.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"

namespace vela::stun {

namespace {

// The largest UDP payload over IPv4 is 65507 bytes, so 65536 holds a whole datagram.
constexpr int kMaxDatagramSize = 64 * 1024;

// The wildcard must suit the server's family, because an IPv4 socket cannot send to an IPv6
// address. Port 0 lets the system pick a free port.
SocketAddress defaultLocalAddress(const SocketAddress& serverAddress)
{
    if (serverAddress.address().isIpV6())
        return SocketAddress(HostAddress(QStringLiteral("::")), 0);
    return SocketAddress::anyAddress;
}

} // namespace

UdpClient::UdpClient(const SocketAddress& serverAddress, const SocketAddress& localAddress):
    m_serverAddress(serverAddress),
    m_socket(std::make_unique<network::UdpSocket>(getAioThread()))
{
    m_readBuffer.reserve(kMaxDatagramSize);
    const SocketAddress bindAddress =
        localAddress.isNull() ? defaultLocalAddress(serverAddress) : localAddress;
    // A failed bind does not throw: the null socket makes later requests end with notConnected
    // through their handlers.
    if (!m_socket->bind(bindAddress))
    {
        VELA_WARNING(this, "Failed to bind UDP STUN client to %1. %2",
            bindAddress, SystemError::getLastOSErrorText());
        m_socket.reset();
        return;
    }
    m_localAddress = m_socket->getLocalAddress();
}

UdpClient::~UdpClient()
{
    // Must happen here: once the base destructor runs, a virtual call no longer reaches this
    // class's stopWhileInAioThread().
    pleaseStopSync();
}

void UdpClient::bindToAioThread(network::aio::AbstractAioThread* aioThread)
{
    // Socket and timers have to follow the client to the same thread, since their callbacks touch
    // the request map without a lock.
    network::aio::BasicPollable::bindToAioThread(aioThread);
    if (m_socket)
        m_socket->bindToAioThread(aioThread);
    for (auto& entry: m_pendingRequests)
        entry.second.timer->bindToAioThread(aioThread);
}

void UdpClient::setRetransmissionParameters(
    std::chrono::milliseconds retransmissionTimeout, int maxSendCount, int finalTimeoutFactor)
{
    dispatch(
        [this, retransmissionTimeout, maxSendCount, finalTimeoutFactor]()
        {
            m_retransmissionTimeout = retransmissionTimeout;
            // Values below 1 are raised to 1, so a request is sent at least once and the last wait
            // is at least one RTO.
            m_maxSendCount = std::max(1, maxSendCount);
            m_finalTimeoutFactor = std::max(1, finalTimeoutFactor);
        });
}

void UdpClient::sendRequest(Message request, RequestHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, request = std::move(request)](RequestHandler handler) mutable
        {
            if (!m_socket)
            {
                handler(SystemError::notConnected, Message());
                return;
            }
            if (request.header.transactionId.size() != Header::kTransactionIdSize)
                request.header.transactionId = Header::makeTransactionId();
            const QByteArray transactionId = request.header.transactionId;
            if (m_pendingRequests.count(transactionId) > 0)
            {
                handler(SystemError::invalidData, Message());
                return;
            }

            PendingRequest pending;
            pending.handler = std::move(handler);
            pending.datagram = request.serialize();
            pending.nextTimeout = m_retransmissionTimeout;
            pending.timer = std::make_unique<network::aio::Timer>(getAioThread());
            m_pendingRequests.emplace(transactionId, std::move(pending));

            startReceiving();
            sendDatagram(transactionId);
        });
}

SocketAddress UdpClient::localAddress() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_localAddress;
}

std::unique_ptr<network::UdpSocket> UdpClient::takeSocket()
{
    VELA_ASSERT(isInSelfAioThread());
    if (!m_socket)
        return nullptr;
    // The pending receive refers to `this` and m_readBuffer, so it must be cancelled before the
    // socket goes to another owner.
    m_socket->cancelIOSync();
    m_receiving = false;
    auto socket = std::move(m_socket);
    {
        utils::KwMutexLocker lock(&m_mutex);
        m_localAddress = SocketAddress();
    }
    // Comes last because a handler may delete the client; afterwards just the local `socket` is
    // used. A request sent from such a handler already finds m_socket null.
    failAllRequests(SystemError::interrupted);
    return socket;
}

void UdpClient::stopWhileInAioThread()
{
    m_socket.reset();
    m_receiving = false;
    {
        utils::KwMutexLocker lock(&m_mutex);
        m_localAddress = SocketAddress();
    }
    // Every request still pending completes now, before the stop returns.
    failAllRequests(SystemError::interrupted);
}

void UdpClient::startReceiving()
{
    // Receives share m_readBuffer, so one at most may be pending; the flag makes repeated calls
    // harmless.
    if (m_receiving || !m_socket)
        return;
    m_receiving = true;
    m_readBuffer.resize(0);
    m_socket->recvFromAsync(
        &m_readBuffer,
        [this](SystemError::ErrorCode errorCode, SocketAddress source, std::size_t size)
        {
            onReceived(errorCode, std::move(source), size);
        });
}

void UdpClient::onReceived(SystemError::ErrorCode errorCode, SocketAddress source, std::size_t /*size*/)
{
    if (errorCode == SystemError::interrupted)
        return; //< the socket is taken or the client stops
    m_receiving = false;
    if (errorCode != SystemError::noError)
    {
        // An ICMP error of an earlier send (port unreachable, for example) shows up here; the
        // retransmission timers still decide when a request fails.
        VELA_DEBUG(this, "Receive from %1 has failed. %2", m_serverAddress, SystemError::toString(errorCode));
        if (!m_pendingRequests.empty())
            startReceiving();
        return;
    }

    if (source != m_serverAddress)
    {
        VELA_DEBUG(this, "Ignoring datagram from %1: requests go to %2", source, m_serverAddress);
    }
    else
    {
        Message message;
        QString errorText;
        if (!MessageParser::parseDatagram(m_readBuffer, &message, &errorText))
        {
            VELA_DEBUG(this, "Ignoring bad datagram from %1: %2", source, errorText);
        }
        else if (message.header.messageClass != MessageClass::successResponse
            && message.header.messageClass != MessageClass::errorResponse)
        {
            VELA_DEBUG(this, "Ignoring %1 from %2", message.header.toString(), source);
        }
        else if (m_pendingRequests.count(message.header.transactionId) == 0)
        {
            VELA_DEBUG(this, "Ignoring response %1 that matches no request", message.header.toString());
        }
        else
        {
            const QByteArray transactionId = message.header.transactionId;
            if (!completeRequest(transactionId, SystemError::noError, std::move(message)))
                return;
        }
    }

    if (!m_pendingRequests.empty())
        startReceiving();
}

void UdpClient::sendDatagram(const QByteArray& transactionId)
{
    auto it = m_pendingRequests.find(transactionId);
    if (it == m_pendingRequests.end() || !m_socket)
        return;
    PendingRequest& request = it->second;
    ++request.sendCount;
    m_socket->sendToAsync(
        request.datagram, m_serverAddress,
        [this](SystemError::ErrorCode errorCode, std::size_t /*bytesSent*/)
        {
            if (errorCode == SystemError::interrupted)
                return; //< the socket is taken or the client stops
            if (errorCode != SystemError::noError)
            {
                // A lost datagram is what retransmission is for: only log it.
                VELA_DEBUG(this, "Failed to send request to %1. %2",
                    m_serverAddress, SystemError::toString(errorCode));
            }
        });

    const std::chrono::milliseconds wait = request.sendCount >= m_maxSendCount
        ? m_retransmissionTimeout * m_finalTimeoutFactor
        : request.nextTimeout;
    request.nextTimeout *= 2;
    request.timer->start(wait,
        [this, transactionId](SystemError::ErrorCode errorCode)
        {
            if (errorCode == SystemError::noError)
                onRequestTimer(transactionId);
            // interrupted: the request completed, or the client stops
        });
}

void UdpClient::onRequestTimer(const QByteArray& transactionId)
{
    auto it = m_pendingRequests.find(transactionId);
    if (it == m_pendingRequests.end())
        return;
    if (it->second.sendCount < m_maxSendCount)
    {
        sendDatagram(transactionId);
        return;
    }
    VELA_DEBUG(this, "Request to %1 has timed out after %2 sends", m_serverAddress, it->second.sendCount);
    completeRequest(transactionId, SystemError::timedOut, Message());
}

bool UdpClient::completeRequest(
    const QByteArray& transactionId, SystemError::ErrorCode errorCode, Message response)
{
    auto it = m_pendingRequests.find(transactionId);
    if (it == m_pendingRequests.end())
        return true;
    RequestHandler handler = std::move(it->second.handler);
    // The timer may be the one running this code: stop it first (inline on this thread) and keep
    // it alive until the handler has been called.
    std::unique_ptr<network::aio::Timer> timer = std::move(it->second.timer);
    timer->pleaseStopSync(false);
    m_pendingRequests.erase(it);

    handler(errorCode, std::move(response));
    return !isStopped();
}

void UdpClient::failAllRequests(SystemError::ErrorCode errorCode)
{
    // Each of them completes, also when one of the handlers stops the client.
    auto pending = std::exchange(m_pendingRequests, {});
    for (auto& entry: pending)
        entry.second.timer->pleaseStopSync(false);
    for (auto& entry: pending)
        entry.second.handler(errorCode, Message());
}

} // namespace vela::stun
