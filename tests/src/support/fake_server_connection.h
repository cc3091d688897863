#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/aio/abstract_aio_thread.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/abstract_server_connection.h"

namespace vela::hpm::test {

/**
 * A STUN connection of a test: records what is sent on it, reports the transport, source address
 * and I/O thread it was given, and runs its close handlers when the test closes it.
 */
class FakeServerConnection: public vela::stun::AbstractServerConnection
{
public:
    FakeServerConnection(
        vela::network::TransportProtocol transport,
        SocketAddress sourceAddress,
        vela::network::aio::AbstractAioThread* aioThread);

    void sendMessage(
        vela::stun::Message message,
        std::function<void(SystemError::ErrorCode)> handler = nullptr) override;
    vela::network::TransportProtocol transportProtocol() const override { return m_transport; }
    SocketAddress getSourceAddress() const override { return m_sourceAddress; }
    void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> handler) override;
    vela::network::aio::AbstractAioThread* getAioThread() const override { return m_aioThread; }

    /**
     * Runs the close handlers (once) on the connection's thread and waits for them; nothing is
     * sent afterwards. Call from outside the I/O threads.
     */
    void close();
    /** Forgets the close handlers without running them (a connection that died silently). */
    void dropCloseHandlers();

    /** Messages sent so far. */
    std::vector<vela::stun::Message> sentMessages() const;
    std::size_t sentMessageCount() const;
    /** Waits until at least `count` messages have been sent; false after `timeout`. */
    bool waitForSentMessages(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    /** Called with each message sent, later, on the connection's thread. */
    void setOnMessageSent(std::function<void(const vela::stun::Message&)> handler);

private:
    const vela::network::TransportProtocol m_transport; //< what transportProtocol() says
    const SocketAddress m_sourceAddress; //< what getSourceAddress() says
    vela::network::aio::AbstractAioThread* const m_aioThread; //< what getAioThread() says, not owned
    mutable std::mutex m_mutex; //< guards the members below
    mutable std::condition_variable m_sent; //< signalled on every send
    std::vector<vela::stun::Message> m_sentMessages; //< in sending order
    std::vector<vela::utils::MoveOnlyFunc<void()>> m_closeHandlers; //< run by close()
    std::function<void(const vela::stun::Message&)> m_onMessageSent; //< test hook, may be empty
    bool m_closed = false; //< close() was called: sending does nothing
};

} // namespace vela::hpm::test
