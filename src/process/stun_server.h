#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/connection_server/multi_address_server.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/stun_over_http_server.h"
#include "platform/stun/server/udp_server.h"
#include "src/process/settings.h"

namespace vela::hpm {

namespace http { class Server; }

/**
 * Receives every STUN message of the mediator, over TCP and UDP on the configured endpoints
 * (UDP on the ports TCP actually bound), and hands each to one dispatcher.
 *
 * Binds in the constructor (before the process changes its user); listen() starts serving.
 */
class StunServer
{
public:
    /** Binds; throws std::runtime_error("Error binding to specified STUN address") on failure. */
    explicit StunServer(const conf::Settings& settings);
    ~StunServer();

    StunServer(const StunServer&) = delete;
    StunServer& operator=(const StunServer&) = delete;

    /** Listens on TCP and UDP (backlog 128); throws std::runtime_error on failure. */
    void listen();

    /**
     * No new TCP connection is accepted and no UDP request is read any more; TCP connections
     * already accepted go on being served.
     */
    void stopAcceptingNewRequests();

    /**
     * Closes the TCP listening sockets: no new connection is accepted. TCP connections already
     * accepted go on being served, and so does UDP. Call from outside the I/O threads.
     */
    void stopAcceptingNewConnections();

    /** The TCP endpoints as bound (real ports when port 0 was configured). */
    const std::vector<network::SocketAddress>& endpoints() const;

    stun::MessageDispatcher& dispatcher();
    /** What every STUN connection answered and could not parse (TCP, tunnel, UDP). */
    const stun::MessageCounters& messageCounters() const { return m_dispatcher.counters(); }

    /**
     * Registers the STUN tunnel (any method, http::kStunOverHttpTunnelPath) in the HTTP server.
     * Tunnelled connections get the inactivity time-out and limits of STUN TCP connections.
     */
    void initializeHttpTunnelling(http::Server* httpServer);

    /** What the STUN stream listeners and their connections (TCP and tunnel) have counted. */
    struct Counters
    {
        std::uint64_t acceptBackOffs = 0; //< accepting paused for want of resources
        std::uint64_t rejectedByAddressLimit = 0; //< over stun/maxConnectionsPerAddress
        std::uint64_t readPauses = 0; //< reading paused over stun/maxQueuedOutgoingBytes
        std::uint64_t stalledSendCloses = 0; //< a send made no progress for the inactivity time-out
        std::uint64_t incompleteMessageCloses = 0; //< over stun/incompleteMessageTimeout
        std::uint64_t peakQueuedOutgoingBytes = 0; //< the largest send queue of a connection
        std::uint64_t tcpConnections = 0; //< STUN over TCP connections open now
        std::uint64_t tunnelConnections = 0; //< tunnelled STUN connections open now
    };

    /** Callable from any thread once listening. */
    Counters counters() const;

private:
    bool bind();
    network::server::StreamConnectionLimits streamLimits() const;

    const conf::Settings& m_settings; //< the service's settings, outlive this object
    stun::MessageDispatcher m_dispatcher; //< where every message goes; the Controller fills it
    /** STUN tunnelled through HTTP; owns the tunnelled connections. */
    std::unique_ptr<stun::StunOverHttpServer> m_stunOverHttpServer;
    /** STUN over TCP, one listener per endpoint; owns the accepted connections. */
    std::unique_ptr<network::server::MultiAddressServer<stun::SocketServer>> m_tcpStunServer;
    /** STUN over UDP on the bound TCP endpoints. */
    std::unique_ptr<network::server::MultiAddressServer<stun::UdpServer>> m_udpStunServer;
    std::vector<network::SocketAddress> m_endpoints; //< the TCP endpoints as bound
};

} // namespace vela::hpm
