#pragma once

#include <chrono>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "boost/optional.hpp"
#include "network/connection_server/stream_connection_limits.h"
#include "network/connection_server/stream_server_connection_holder.h"
#include "platform/socket/abstract_stream_socket.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/server_connection.h"
#include "platform/utils/mutex.h"

namespace vela_http { class MessageDispatcher; }

namespace vela::stun {

/**
 * STUN tunnelled through HTTP. An HTTP request to the tunnel path with the header
 * "Upgrade: STUN/rfc5389" is answered "101 Switching Protocols"; its socket then carries raw STUN
 * (RFC 5389 framing, as over TCP) and becomes a ServerConnection served by the same dispatcher as
 * the TCP and UDP listeners. STUN bytes sent right behind the HTTP head are not lost.
 *
 * This object owns the tunnelled connections: destroying it closes them. HTTP handlers made before
 * its destruction may still finish an upgrade afterwards; their socket is then closed.
 *
 * Tunnelled connections are served as STUN TCP connections are: the same inactivity time-out,
 * cap on queued answers and incomplete message time-out (set before the tunnel is registered).
 */
class StunOverHttpServer:
    public network::server::StreamServerConnectionHolder<ServerConnection>
{
public:
    /** The value of the "Upgrade" header that opens a tunnel (compared case-sensitively). */
    static const QByteArray kStunProtocolName;

    explicit StunOverHttpServer(MessageDispatcher* dispatcher);
    ~StunOverHttpServer() override;

    /** Registers the tunnel for every HTTP method at `path` in `httpDispatcher`. */
    void setupHttpTunneling(vela_http::MessageDispatcher* httpDispatcher, const QString& path);

    /** Makes `socket` (already switched to STUN) a STUN connection owned by this server. */
    void createStunConnection(std::unique_ptr<network::AbstractStreamSocket> socket);

    /** Inactivity timeout of tunnelled connections (none by default: they live as long as the peer). */
    void setConnectionInactivityTimeout(boost::optional<std::chrono::milliseconds> timeout);

    /** Limits given to each tunnelled connection made afterwards. */
    void setStreamLimits(const network::server::StreamConnectionLimits& limits);

    /** What the tunnelled connections did about their limits. Any thread. */
    const network::server::StreamConnectionCounters& connectionCounters() const { return m_counters; }

private:
    /** What HTTP handlers hold: lets them reach the server only while it exists. */
    struct Guard
    {
        KwMutex mutex; //< guards server
        StunOverHttpServer* server = nullptr; //< null once the server is being destroyed
    };

    void createStunConnectionLocked(std::unique_ptr<network::AbstractStreamSocket> socket);

    MessageDispatcher* m_dispatcher; //< not owned; outlives this server
    std::shared_ptr<Guard> m_guard; //< shared with the registered HTTP handler factory
    boost::optional<std::chrono::milliseconds> m_inactivityTimeout; //< given to each new connection
    network::server::StreamConnectionLimits m_streamLimits; //< given to each new connection
    network::server::StreamConnectionCounters m_counters; //< shared with the connections; they die first
};

} // namespace vela::stun
