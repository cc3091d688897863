#pragma once

#include <memory>

#include <sys/socket.h>

#include "platform/stun/abstract_server_connection.h"

namespace vela::stun {

class UdpServerWorker;

/**
 * One received UDP request seen as a connection: its source is the sender, and answers go back
 * to the sender from the server's address: from the socket that received the request, or, for an
 * answer without a handler given on another I/O thread, from that thread's socket of the same
 * server. UDP has no connection to lose: close
 * handlers are never registered, hence never called. A send through a server that is gone
 * completes with SystemError::interrupted.
 *
 * Every request gets its own object, which is never pointed at another sender: whoever holds it,
 * strongly or weakly, keeps addressing the sender of that request. Nothing changes after
 * construction, so any thread may use it without locking.
 */
class UdpServerConnection: public AbstractServerConnection
{
public:
    UdpServerConnection(
        std::weak_ptr<UdpServerWorker> worker,
        network::aio::AbstractAioThread* aioThread,
        const sockaddr_storage& sender,
        socklen_t senderLength);

    void sendMessage(
        Message message, std::function<void(SystemError::ErrorCode)> handler = nullptr) override;
    bool sendEncoded(const EncodedMessage& message, const QByteArray& transactionId) override;
    network::TransportProtocol transportProtocol() const override;
    SocketAddress getSourceAddress() const override;
    /** The address of the socket that received the request; empty once that socket is gone. */
    SocketAddress localAddress() const;
    void addOnConnectionCloseHandler(utils::MoveOnlyFunc<void()> handler) override;
    network::aio::AbstractAioThread* getAioThread() const override;

private:
    const std::weak_ptr<UdpServerWorker> m_worker; //< the receiving socket; answers are sent through it
    network::aio::AbstractAioThread* const m_aioThread; //< the receiving socket's thread
    const sockaddr_storage m_sender; //< where answers go
    const socklen_t m_senderLength; //< size of m_sender
    const SocketAddress m_sourceAddress; //< m_sender as an address
};

} // namespace vela::stun
