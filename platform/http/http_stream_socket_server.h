#pragma once

#include <memory>

#include "network/connection_server/stream_socket_server.h"
#include "platform/http/http_server_connection.h"

namespace vela_http {

/**
 * One listening HTTP socket. Every accepted connection is an HttpServerConnection that serves its
 * requests through the dispatcher, after the authentication manager (if any) has let them through.
 * Limits are set before listen() and apply to the connections accepted afterwards. Answers queued
 * on a connection are capped (setStreamLimits(), 1 MiB by default): over the cap the connection
 * stops reading until they have drained below half.
 */
class HttpStreamSocketServer:
    public vela::network::server::StreamSocketServer<HttpStreamSocketServer, HttpServerConnection>
{
    using base_type =
        vela::network::server::StreamSocketServer<HttpStreamSocketServer, HttpServerConnection>;

public:
    static constexpr std::size_t kDefaultMaxQueuedOutgoingBytes = 1024 * 1024;

    HttpStreamSocketServer(
        AbstractAuthenticationManager* authenticationManager,
        const AbstractMessageDispatcher* dispatcher,
        bool sslRequired = false,
        vela::network::NatTraversalSupport natTraversalSupport =
            vela::network::NatTraversalSupport::disabled);
    ~HttpStreamSocketServer() override;

    void setConnectionLimits(const ConnectionLimits& limits) { m_limits = limits; }
    const ConnectionLimits& connectionLimits() const { return m_limits; }

    void setMaxHeaderSize(std::size_t bytes) { m_limits.maxHeaderSize = bytes; }
    void setMaxBodySize(std::uint64_t bytes) { m_limits.maxBodySize = bytes; }
    void setRequestHeadTimeout(std::chrono::milliseconds timeout) { m_limits.requestHeadTimeout = timeout; }

protected:
    std::shared_ptr<HttpServerConnection> createConnection(
        std::unique_ptr<vela::network::AbstractStreamSocket> socket) override;

private:
    AbstractAuthenticationManager* m_authenticationManager; //< may be null; not owned
    const AbstractMessageDispatcher* m_dispatcher; //< not owned; outlives the server
    ConnectionLimits m_limits; //< given to every new connection
};

} // namespace vela_http
