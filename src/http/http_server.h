#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/connection_server/multi_address_server.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/socket/socket_address.h"
#include "src/process/settings.h"

namespace vela::hpm { class PeerRegistrator; class ServiceStatus; }

namespace vela::hpm::http {

class AllowedNetworks;
class ListeningPeersReportBuilder;

/** Path of the STUN-over-HTTP tunnel, registered by the STUN server. */
inline constexpr char kStunOverHttpTunnelPath[] = "/mediator/stun_tunnel";

/**
 * The mediator's HTTP front: the listening peers report and, once the STUN server has registered
 * it, the STUN tunnel. The report is answered only to clients in http/reportAllowedNetworks (others
 * get 403); the tunnel is open to all. Binds in the constructor, listens in listen(). Connections get the
 * configured keep-alive and are closed after http/connectionInactivityTimeout without traffic.
 */
class Server
{
public:
    /**
     * Binds every configured endpoint; throws "Failed to initialize http server" on failure, and
     * when http/reportAllowedNetworks does not read (the bad item is logged).
     */
    Server(const conf::Settings& settings, const PeerRegistrator& peerRegistrator);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /** Starts listening (backlog 128); throws std::runtime_error on failure. */
    void listen();

    /**
     * Closes the listening sockets: no new connection is accepted. Connections already accepted
     * (tunnels included) go on being served. Call from outside the I/O threads.
     */
    void stopAcceptingNewConnections();

    /** Not owned by the caller; the tunnel is registered in it before listen(). */
    vela_http::MessageDispatcher* messageDispatcher();

    /** The endpoints bound, with the ports the system chose for port 0. */
    const std::vector<SocketAddress>& endpoints() const;

    /** Name of the setting that says who may read the reports. */
    static constexpr char kReportAllowedNetworksSetting[] = "http/reportAllowedNetworks";
    /** Who may read the reports (http/reportAllowedNetworks), for other report handlers. */
    std::shared_ptr<const AllowedNetworks> reportAllowedNetworks() const { return m_reportAllowedNetworks; }

    /**
     * Serves /health and /ready to anyone, and /metrics under the report's network rule, from
     * `status`. Call before listen().
     */
    void registerServiceStatus(std::shared_ptr<const ServiceStatus> status);

    /** What the HTTP listeners and their connections have counted. */
    struct Counters
    {
        std::uint64_t acceptBackOffs = 0; //< accepting paused for want of resources
        std::uint64_t readPauses = 0; //< reading paused over http/maxQueuedOutgoingBytes
        std::uint64_t stalledSendCloses = 0; //< a send made no progress for the inactivity time-out
        std::uint64_t connections = 0; //< HTTP connections open now (tunnels not included)
    };
    /** Callable from any thread once bound. */
    Counters counters() const;

private:
    bool launchHttpServerIfNeeded(const conf::Settings& settings, const PeerRegistrator& peerRegistrator);

    /** The endpoints actually bound. */
    std::vector<SocketAddress> m_endpoints;
    /** Endpoints, keep-alive, inactivity timeout; outlives the server. */
    const conf::Settings& m_settings;
    /** Who may read the report; shared with the report's handlers. */
    std::shared_ptr<const AllowedNetworks> m_reportAllowedNetworks;
    /** Builds the report off the I/O threads for its handlers; owned, destroyed after the listeners. */
    std::unique_ptr<ListeningPeersReportBuilder> m_reportBuilder;
    /** Routes requests to handlers; owned. */
    std::unique_ptr<vela_http::MessageDispatcher> m_httpMessageDispatcher;
    /** One HTTP listener per endpoint; owned, destroyed first. */
    std::unique_ptr<vela::network::server::MultiAddressServer<vela_http::HttpStreamSocketServer>>
        m_multiAddressHttpServer;
};

} // namespace vela::hpm::http
