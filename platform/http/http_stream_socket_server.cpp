#include "platform/http/http_stream_socket_server.h"

namespace vela_http {

HttpStreamSocketServer::HttpStreamSocketServer(
    AbstractAuthenticationManager* authenticationManager,
    const AbstractMessageDispatcher* dispatcher,
    bool sslRequired,
    vela::network::NatTraversalSupport natTraversalSupport)
    :
    base_type(sslRequired, natTraversalSupport),
    m_authenticationManager(authenticationManager),
    m_dispatcher(dispatcher)
{
    vela::network::server::StreamConnectionLimits streamLimits;
    streamLimits.maxQueuedOutgoingBytes = kDefaultMaxQueuedOutgoingBytes;
    setStreamLimits(streamLimits);
}

HttpStreamSocketServer::~HttpStreamSocketServer()
{
    // Stop accepting, then close the connections while this object is whole: a connection that
    // closes itself calls closeConnection() on it from its own thread.
    pleaseStopSync();
    closeAllConnectionsSync();
}

std::shared_ptr<HttpServerConnection> HttpStreamSocketServer::createConnection(
    std::unique_ptr<vela::network::AbstractStreamSocket> socket)
{
    // A response goes out as soon as it is written: with Nagle's algorithm a pipelined
    // response waits behind the client's delayed ACK of the previous one.
    socket->setNoDelay(true);
    return vela::network::aio::makeShared<HttpServerConnection>(
        this, std::move(socket), m_authenticationManager, m_dispatcher, m_limits);
}

} // namespace vela_http
