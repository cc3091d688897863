#include "udp_server_connection.h"

#include "udp_server_worker.h"

namespace vela::stun {

UdpServerConnection::UdpServerConnection(
    std::weak_ptr<UdpServerWorker> worker,
    network::aio::AbstractAioThread* aioThread,
    const sockaddr_storage& sender,
    socklen_t senderLength)
    :
    m_worker(std::move(worker)),
    m_aioThread(aioThread),
    m_sender(sender),
    m_senderLength(senderLength),
    m_sourceAddress(SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&sender), senderLength))
{
}

void UdpServerConnection::sendMessage(
    Message message, std::function<void(SystemError::ErrorCode)> handler)
{
    if (auto worker = m_worker.lock())
    {
        worker->sendTo(m_sender, m_senderLength, std::move(message), std::move(handler));
        return;
    }
    // A server that is gone sends nothing: the send completes, interrupted, on the thread the
    // request came from.
    if (handler)
        m_aioThread->post([handler = std::move(handler)]() { handler(SystemError::interrupted); });
}

bool UdpServerConnection::sendEncoded(const EncodedMessage& message, const QByteArray& transactionId)
{
    // A server that is gone sends nothing, as with sendMessage().
    if (auto worker = m_worker.lock())
        worker->sendEncodedTo(m_sender, m_senderLength, message, transactionId);
    return true;
}

network::TransportProtocol UdpServerConnection::transportProtocol() const
{
    return network::TransportProtocol::udp;
}

SocketAddress UdpServerConnection::getSourceAddress() const
{
    return m_sourceAddress;
}

void UdpServerConnection::addOnConnectionCloseHandler(utils::MoveOnlyFunc<void()> /*handler*/)
{
}

SocketAddress UdpServerConnection::localAddress() const
{
    const auto worker = m_worker.lock();
    return worker ? worker->address() : SocketAddress();
}

network::aio::AbstractAioThread* UdpServerConnection::getAioThread() const
{
    return m_aioThread;
}

} // namespace vela::stun
