/*
 * Stands in for a server connection in tests: it records outgoing messages and runs the callbacks
 * on the given aio thread. One mutex guards the message list, the hook, the close handlers and the
 * closed flag, and callbacks are invoked without it, so they may call back into this object.
 */
#include "fake_server_connection.h"

#include <future>

namespace vela::hpm::test {

FakeServerConnection::FakeServerConnection(
    vela::network::TransportProtocol transport,
    SocketAddress sourceAddress,
    vela::network::aio::AbstractAioThread* aioThread)
    :
    m_transport(transport),
    m_sourceAddress(std::move(sourceAddress)),
    m_aioThread(aioThread)
{
}

// After close the message is dropped: it is not recorded, and neither the hook nor the handler is
// called.
void FakeServerConnection::sendMessage(
    vela::stun::Message message, std::function<void(SystemError::ErrorCode)> handler)
{
    std::function<void(const vela::stun::Message&)> onMessageSent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_sentMessages.push_back(message);
        onMessageSent = m_onMessageSent;
        m_sent.notify_all();
    }
    if (onMessageSent)
    {
        // Like a real peer, the hook reacts later, never inside the sender's call.
        m_aioThread->post(
            [onMessageSent = std::move(onMessageSent), message = std::move(message)]()
            {
                onMessageSent(message);
            });
    }
    if (handler)
    {
        m_aioThread->post(
            [handler = std::move(handler)]() { handler(SystemError::noError); });
    }
}

void FakeServerConnection::addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeHandlers.push_back(std::move(handler));
}

// Blocks until the close handlers have run on the aio thread, so it must not be called from that
// thread, where it would wait for itself.
void FakeServerConnection::close()
{
    std::vector<vela::utils::MoveOnlyFunc<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        // Taking the handlers out under the lock means a second close finds none and cannot run
        // them twice.
        std::swap(handlers, m_closeHandlers);
    }
    std::promise<void> done;
    m_aioThread->post(
        [&handlers, &done]()
        {
            for (auto& handler: handlers)
                handler();
            // Destroys the handlers on the aio thread before the waiting caller is released.
            handlers.clear();
            done.set_value();
        });
    done.get_future().wait();
}

void FakeServerConnection::dropCloseHandlers()
{
    // Declared outside the locked block, so the handlers are destroyed, uncalled, after the mutex
    // is released.
    std::vector<vela::utils::MoveOnlyFunc<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(handlers, m_closeHandlers);
    }
}

std::vector<vela::stun::Message> FakeServerConnection::sentMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentMessages;
}

std::size_t FakeServerConnection::sentMessageCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentMessages.size();
}

bool FakeServerConnection::waitForSentMessages(
    std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns true at once if enough messages are already there, and false if the timeout passes
    // first.
    return m_sent.wait_for(lock, timeout, [&]() { return m_sentMessages.size() >= count; });
}

void FakeServerConnection::setOnMessageSent(std::function<void(const vela::stun::Message&)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onMessageSent = std::move(handler);
}

} // namespace vela::hpm::test
