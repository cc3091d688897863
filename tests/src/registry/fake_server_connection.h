/*
 * Stands in for a STUN connection in tests: it keeps outgoing messages in memory, answers address
 * and protocol queries from fixed values, and lets the test trigger the closing. Code under test
 * calls sendMessage() and addOnConnectionCloseHandler(); the test then reads the stored messages,
 * after waitForSent() if they come from another thread, and calls close(). One mutex guards the
 * recorded messages and handlers, so the two sides may run on different threads.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::test {

/** A STUN connection that records what is sent on it and runs its close handlers on request. */
class FakeServerConnection: public vela::stun::AbstractServerConnection
{
public:
    explicit FakeServerConnection(
        vela::network::TransportProtocol transport = vela::network::TransportProtocol::tcp,
        SocketAddress sourceAddress = SocketAddress("127.0.0.1:40000"))
        :
        m_transport(transport),
        m_sourceAddress(std::move(sourceAddress))
    {
    }

    static std::shared_ptr<FakeServerConnection> tcp(const char* source = "127.0.0.1:40000")
    {
        return std::make_shared<FakeServerConnection>(vela::network::TransportProtocol::tcp, SocketAddress(source));
    }

    static std::shared_ptr<FakeServerConnection> udp(const char* source = "127.0.0.1:40000")
    {
        return std::make_shared<FakeServerConnection>(vela::network::TransportProtocol::udp, SocketAddress(source));
    }

    // Nothing leaves the process. A non-empty handler is stored instead of run, so whatever it
    // captures lives as long as this object.
    void sendMessage(vela::stun::Message message, std::function<void(SystemError::ErrorCode)> handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(std::move(message));
        if (handler)
            m_sendHandlers.push_back(std::move(handler));
        m_sentCondition.notify_all();
    }

    /** Waits until at least `count` messages were sent; false on time-out. */
    bool waitForSent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before the first wait, so messages sent earlier count too. It
        // looks at the current size, which clearSent() sets back to 0.
        return m_sentCondition.wait_for(lock, timeout, [&]() { return m_sent.size() >= count; });
    }

    vela::network::TransportProtocol transportProtocol() const override { return m_transport; }
    SocketAddress getSourceAddress() const override { return m_sourceAddress; }

    void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closeHandlers.push_back(std::move(handler));
    }

    // No AIO thread drives this object: close handlers run on the thread that calls close().
    vela::network::aio::AbstractAioThread* getAioThread() const override { return nullptr; }

    /** Runs every close handler once, outside the lock. */
    void close()
    {
        std::vector<vela::utils::MoveOnlyFunc<void()>> handlers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The swap empties the member first, so a second close() runs nothing, and a handler
            // may call back into this object without locking the mutex twice.
            handlers.swap(m_closeHandlers);
        }
        for (auto& handler: handlers)
            handler();
    }

    std::vector<vela::utils::MoveOnlyFunc<void()>> takeCloseHandlers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands the handlers over: a later close() has none of them left to run, and their
        // captures no longer depend on this object's lifetime.
        return std::move(m_closeHandlers);
    }

    std::size_t closeHandlerCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closeHandlers.size();
    }

    std::vector<vela::stun::Message> sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    vela::stun::Message lastSent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With nothing sent a default-constructed message comes back, since back() on an empty
        // vector is undefined.
        return m_sent.empty() ? vela::stun::Message() : m_sent.back();
    }

    std::size_t sentCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent.size();
    }

    void clearSent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.clear();
    }

private:
    const vela::network::TransportProtocol m_transport; //< what transportProtocol() reports
    const SocketAddress m_sourceAddress; //< what getSourceAddress() reports
    mutable std::mutex m_mutex; //< guards the members below
    mutable std::condition_variable m_sentCondition; //< signalled on every send
    std::vector<vela::stun::Message> m_sent; //< every message sent, in order
    std::vector<std::function<void(SystemError::ErrorCode)>> m_sendHandlers; //< never called
    std::vector<vela::utils::MoveOnlyFunc<void()>> m_closeHandlers; //< run by close()
};

} // namespace vela::hpm::test
