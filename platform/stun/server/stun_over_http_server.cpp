/*
 * Turns sockets upgraded from HTTP into STUN connections and owns them. Each HTTP handler's
 * callback reaches the server through a shared Guard: it locks the mutex, checks that the server
 * still exists and creates the connection under that lock. The same mutex protects the timeout and
 * the limits, which are copied to or set on connections made later, not on those already open.
 */
#include "platform/stun/server/stun_over_http_server.h"

#include "network/http/server/handler/create_tunnel_handler.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/utils/log/log.h"

namespace vela::stun {

const QByteArray StunOverHttpServer::kStunProtocolName("STUN/rfc5389");

StunOverHttpServer::StunOverHttpServer(MessageDispatcher* dispatcher):
    m_dispatcher(dispatcher),
    m_guard(std::make_shared<Guard>())
{
    m_guard->server = this;
}

StunOverHttpServer::~StunOverHttpServer()
{
    {
        KwMutexLocker lock(&m_guard->mutex);
        // From here on callbacks find no server, so the set of connections can no longer grow. A
        // callback already creating one holds the mutex, and the destructor waits for it above.
        m_guard->server = nullptr;
    }
    // Called without the mutex, since an I/O thread may need it to finish an upgrade. It cannot be
    // left to the base destructor, which runs after m_counters, used by the connections, is gone.
    closeAllConnectionsSync();
}

void StunOverHttpServer::setupHttpTunneling(
    vela_http::MessageDispatcher* httpDispatcher, const QString& path)
{
    using TunnelHandler = vela_http::server::handler::CreateTunnelHandler<ServerConnection>;
    httpDispatcher->registerRequestProcessor<TunnelHandler>(
        path,
        [guard = m_guard]()
        {
            // Handlers capture the guard and not `this`, so they may outlive the server.
            return std::make_unique<TunnelHandler>(
                kStunProtocolName,
                [guard](std::unique_ptr<network::AbstractStreamSocket> socket)
                {
                    KwMutexLocker lock(&guard->mutex);
                    if (!guard->server)
                    {
                        VELA_DEBUG(utils::log::Tag::main(),
                            "STUN tunnel opened while its server is stopping; closing it");
                        lock.unlock();
                        socket->pleaseStopSync();
                        return;
                    }
                    guard->server->createStunConnectionLocked(std::move(socket));
                });
        },
        vela_http::kAnyMethod);
}

void StunOverHttpServer::createStunConnection(std::unique_ptr<network::AbstractStreamSocket> socket)
{
    KwMutexLocker lock(&m_guard->mutex);
    createStunConnectionLocked(std::move(socket));
}

void StunOverHttpServer::setConnectionInactivityTimeout(
    boost::optional<std::chrono::milliseconds> timeout)
{
    KwMutexLocker lock(&m_guard->mutex);
    m_inactivityTimeout = timeout;
}

void StunOverHttpServer::setStreamLimits(const network::server::StreamConnectionLimits& limits)
{
    KwMutexLocker lock(&m_guard->mutex);
    m_streamLimits = limits;
}

// The caller must hold the guard's mutex, as both callers do; it also keeps the server from being
// destroyed midway. A null socket is ignored.
void StunOverHttpServer::createStunConnectionLocked(
    std::unique_ptr<network::AbstractStreamSocket> socket)
{
    if (!socket)
        return;
    VELA_DEBUG(this, "STUN tunnel from %1 is open", socket->getForeignAddress());
    // As on the TCP listeners: small messages answered at once are not held back by Nagle.
    socket->setNoDelay(true);
    auto connection = ServerConnection::create(this, std::move(socket), m_dispatcher);
    ServerConnection* connectionPtr = connection.get();
    // Limits and counters are set before reading starts, so they cover the first bytes too.
    connectionPtr->setStreamLimits(m_streamLimits);
    connectionPtr->setCounters(&m_counters);
    // Into the table first: the first read may fail at once and close it.
    saveConnection(std::move(connection));
    connectionPtr->startReadingConnection(m_inactivityTimeout);
}

} // namespace vela::stun
