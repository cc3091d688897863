/*
 * Sends the remembered address list in a bind request, and sends it again some time after a
 * connection that had accepted it closes. updateAddresses() hops to the I/O thread, stores the
 * list and calls publish(), whose answer sets m_published. onConnectionClosed() reads that flag
 * and starts the timer, which calls publish() again. The list and the flag have no lock, so the
 * timer, the connection and this object must share one I/O thread.
 */
#include "platform/hpm/client/mediator_address_publisher.h"

#include <vector>

#include "platform/aio/timer.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"

namespace vela::network::cloud {

// The base class is initialised first, so the thread is read from the parameter before the next
// initialiser moves it away.
MediatorAddressPublisher::MediatorAddressPublisher(
    std::shared_ptr<hpm::api::MediatorServerTcpConnection> mediatorConnection)
    :
    aio::BasicPollable(mediatorConnection->getAioThread()),
    m_mediatorConnection(std::move(mediatorConnection)),
    m_republishTimer(std::make_unique<aio::Timer>(getAioThread()))
{
    // The handler holds a bare `this` while the connection is shared and may live longer, so
    // stopWhileInAioThread() has to remove it.
    m_mediatorConnection->setOnConnectionClosedHandler(
        [this](SystemError::ErrorCode) { onConnectionClosed(); });
}

MediatorAddressPublisher::~MediatorAddressPublisher()
{
    // Stops here, while the members still exist and the virtual stopWhileInAioThread() still
    // resolves to this class.
    pleaseStopSync();
}

void MediatorAddressPublisher::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    aio::BasicPollable::bindToAioThread(aioThread);
    m_republishTimer->bindToAioThread(aioThread);
    m_mediatorConnection->bindToAioThread(aioThread);
}

void MediatorAddressPublisher::updateAddresses(
    std::list<SocketAddress> addresses, CompletionHandler handler)
{
    dispatch(
        [this, addresses = std::move(addresses), handler = std::move(handler)]() mutable
        {
            m_addresses = std::move(addresses);
            m_published = false;
            publish(std::move(handler));
        });
}

void MediatorAddressPublisher::stopWhileInAioThread()
{
    // The timer goes first, so that it cannot publish on a connection being stopped.
    m_republishTimer->pleaseStopSync(false);
    m_mediatorConnection->setOnConnectionClosedHandler(nullptr);
    m_mediatorConnection->pleaseStopSync();
}

void MediatorAddressPublisher::publish(CompletionHandler handler)
{
    const std::vector<SocketAddress> endpoints(m_addresses.begin(), m_addresses.end());
    VELA_DEBUG(this, "Publishing addresses %1", utils::containerString(endpoints));
    // The handler is move-only; behind a shared pointer it leaves the lambda below copyable.
    auto sharedHandler = std::make_shared<CompletionHandler>(std::move(handler));
    m_mediatorConnection->bind(
        endpoints,
        [this, sharedHandler](hpm::api::ResultCode resultCode)
        {
            // Also when the connection is stopped with the request pending (this object stops):
            // the request then completes as a network error, and the caller is told.
            m_published = resultCode == hpm::api::ResultCode::ok;
            if (!m_published)
                VELA_DEBUG(this, "Failed to publish addresses: %1", resultCode);
            // Empty when the timer publishes.
            if (*sharedHandler)
                (*sharedHandler)(resultCode);
        });
}

void MediatorAddressPublisher::onConnectionClosed()
{
    if (!m_published)
        return;
    m_published = false;
    VELA_DEBUG(this, "Connection to the mediator is lost; addresses will be published again in %1 ms",
        static_cast<qint64>(kRepublishDelay.count()));
    // Sends m_addresses as they are when the timer fires, so an update made during the delay is
    // included.
    m_republishTimer->start(kRepublishDelay, [this]() { publish(nullptr); });
}

} // namespace vela::network::cloud
