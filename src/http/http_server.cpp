/*
 * Builds and runs the mediator's HTTP server. The constructor parses the allowed networks, sets up
 * the dispatcher and the report builder, and binds the addresses; listen() is a separate step, so
 * further handlers can be registered in between. The dispatcher holds factories that make handler
 * objects, and these capture either shared pointers or a plain pointer to the report builder. That
 * plain pointer, and the one to the dispatcher held by the listeners, fix the order in which the
 * members are created and destroyed. Setup failures are reported by throwing std::runtime_error.
 */
#include "http_server.h"

#include <stdexcept>

#include "platform/http/abstract_authentication_manager.h"
#include "platform/socket/nat_traversal_support.h"
#include "platform/utils/system_error.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "src/http/access_restricted_handler.h"
#include "src/http/allowed_networks.h"
#include "src/http/get_listening_peer_list_handler.h"
#include "src/http/listening_peers_report_builder.h"
#include "src/http/service_status_handlers.h"
#include "src/registry/peer_registrator.h"

namespace vela::hpm::http {

namespace {

// Used in the log and in the reason of each 403, so a refused client is told which setting
// applies.
constexpr char kReportAllowedNetworksSetting[] = "http/reportAllowedNetworks";

} // namespace

// Throws when the network list cannot be parsed or an address cannot be bound. On success the
// ports are bound, but connections are accepted only after listen().
Server::Server(const conf::Settings& settings, const PeerRegistrator& peerRegistrator):
    m_settings(settings)
{
    VELA_ASSERT(!m_settings.http().addrToListenList.empty(),
        "!m_settings.http().addrToListenList.empty()");

    QString networksError;
    auto reportNetworks = AllowedNetworks::parse(m_settings.http().reportAllowedNetworks, &networksError);
    // A malformed list stops the start instead of being taken as empty. An empty list is valid and
    // means that the report is refused to everyone.
    if (!reportNetworks)
    {
        VELA_ERROR(this, "Bad %1 \"%2\": %3", kReportAllowedNetworksSetting,
            m_settings.http().reportAllowedNetworks, networksError);
        throw std::runtime_error("Failed to initialize http server");
    }
    // Must be set before launchHttpServerIfNeeded(), whose report factory copies this pointer; a
    // null copy would make admit() refuse every client.
    m_reportAllowedNetworks = std::make_shared<const AllowedNetworks>(std::move(*reportNetworks));
    VELA_INFO(this, "The listening peers report is served to %1",
        m_reportAllowedNetworks->isEmpty() ? QStringLiteral("no one") : m_reportAllowedNetworks->toString());

    if (!launchHttpServerIfNeeded(settings, peerRegistrator))
        throw std::runtime_error("Failed to initialize http server");
}

Server::~Server()
{
    // Listeners first (each stops accepting and closes its connections), then the dispatcher.
    m_multiAddressHttpServer.reset();
    m_httpMessageDispatcher.reset();
    // Goes after the dispatcher, whose report factory holds a plain pointer to the builder.
    m_reportBuilder.reset();
    m_endpoints.clear();
}

// Call once the handlers are registered, since requests can arrive as soon as this succeeds.
// Throws with the configured addresses and the system's error text on failure.
void Server::listen()
{
    const QString endpointsText = vela::utils::containerString(m_settings.http().addrToListenList);
    if (!m_multiAddressHttpServer->listen(static_cast<int>(m_settings.http().listenBacklog)))
    {
        throw std::runtime_error(QStringLiteral("Error listening on HTTP addresses %1. %2")
            .arg(endpointsText, SystemError::getLastOSErrorText()).toStdString());
    }

    // The bound endpoints: a configured port 0 shows as the port the system chose.
    VELA_ALWAYS(this, "HTTP server is listening on %1", vela::utils::containerString(m_endpoints));
}

// Stops each listener but destroys none, so the server object, its dispatcher and its endpoints
// remain until the destructor runs.
void Server::stopAcceptingNewConnections()
{
    m_multiAddressHttpServer->forEachListener(
        [](vela_http::HttpStreamSocketServer* server) { server->pleaseStopSync(); });
}

// The dispatcher stays owned by this object; the pointer must not be used after the server is
// destroyed.
vela_http::MessageDispatcher* Server::messageDispatcher()
{
    return m_httpMessageDispatcher.get();
}

const std::vector<SocketAddress>& Server::endpoints() const
{
    return m_endpoints;
}

// Adds the health, readiness and metrics handlers to the dispatcher made by the constructor. Each
// factory holds its own shared pointer to `status`, which therefore lives at least as long as the
// registrations.
void Server::registerServiceStatus(std::shared_ptr<const ServiceStatus> status)
{
    // Probes of the service manager and of load balancers: open to all, they tell nothing of peers.
    m_httpMessageDispatcher->registerRequestProcessor<HealthHandler>(
        HealthHandler::kHandlerPath,
        [status]() { return std::make_unique<HealthHandler>(status); },
        vela_http::Method::kGet);
    m_httpMessageDispatcher->registerRequestProcessor<ReadyHandler>(
        ReadyHandler::kHandlerPath,
        [status]() { return std::make_unique<ReadyHandler>(status); },
        vela_http::Method::kGet);
    // The metrics say how busy the mediator is: the report's readers only.
    m_httpMessageDispatcher->registerRequestProcessor<AccessRestrictedHandler>(
        MetricsHandler::kHandlerPath,
        [status, networks = m_reportAllowedNetworks]()
        {
            // The wrapper does the address check, so MetricsHandler is run only for admitted
            // clients and needs no check of its own.
            return std::make_unique<AccessRestrictedHandler>(
                networks, QString::fromLatin1(kReportAllowedNetworksSetting),
                std::make_unique<MetricsHandler>(status));
        },
        vela_http::Method::kGet);
}

// Adds up the figures of all listeners: two with 3 and 4 connections give 7. The listeners are
// read one after another, so under load the totals are not a snapshot of a single moment.
Server::Counters Server::counters() const
{
    Counters result;
    m_multiAddressHttpServer->forEachListener(
        [&result](vela_http::HttpStreamSocketServer* listener)
        {
            result.acceptBackOffs += listener->acceptBackOffCount();
            result.readPauses += listener->connectionCounters().readPauses.load();
            result.stalledSendCloses += listener->connectionCounters().stalledSendCloses.load();
            result.connections += listener->connectionCount();
        });
    return result;
}

// Creates the parts in the order in which they depend on each other: the dispatcher, the builder,
// the report's registration, then the listeners. Returns false only when binding fails, which the
// constructor turns into an exception.
bool Server::launchHttpServerIfNeeded(
    const conf::Settings& settings, const PeerRegistrator& peerRegistrator)
{
    VELA_INFO(this, "Bringing up HTTP server");

    m_httpMessageDispatcher = std::make_unique<vela_http::MessageDispatcher>();
    // Has to exist before the registration below, whose factory captures its plain pointer. It
    // keeps a limit on waiting reports from http/maxWaitingReports.
    m_reportBuilder = std::make_unique<ListeningPeersReportBuilder>(
        peerRegistrator, settings.http().maxWaitingReports);

    // The report names every system's servers and clients: only the allowed networks read it.
    m_httpMessageDispatcher->registerRequestProcessor<AccessRestrictedHandler>(
        GetListeningPeerListHandler::kHandlerPath,
        [builder = m_reportBuilder.get(), networks = m_reportAllowedNetworks]()
        {
            return std::make_unique<AccessRestrictedHandler>(
                networks, QString::fromLatin1(kReportAllowedNetworksSetting),
                std::make_unique<GetListeningPeerListHandler>(*builder));
        },
        vela_http::kAnyMethod);

    // No authentication manager is given: access to the report rests on the client's address,
    // checked by AccessRestrictedHandler. The listeners get a plain pointer to the dispatcher, so
    // they must be destroyed before it.
    m_multiAddressHttpServer = std::make_unique<
        vela::network::server::MultiAddressServer<vela_http::HttpStreamSocketServer>>(
            static_cast<vela_http::AbstractAuthenticationManager*>(nullptr),
            static_cast<const vela_http::AbstractMessageDispatcher*>(m_httpMessageDispatcher.get()),
            false,
            vela::network::NatTraversalSupport::disabled);

    if (!m_multiAddressHttpServer->bind(settings.http().addrToListenList))
    {
        VELA_ERROR(this, "Failed to bind HTTP server to address ... . %1",
            SystemError::getLastOSErrorText());
        return false;
    }

    // Read after bind(), because only then is the real port known for an address configured with
    // port 0.
    m_endpoints = m_multiAddressHttpServer->endpoints();

    const auto& keepAliveOptions = settings.http().keepAliveOptions;
    const auto& inactivityTimeout = settings.http().connectionInactivityTimeout;
    vela::network::server::StreamConnectionLimits streamLimits;
    streamLimits.maxQueuedOutgoingBytes = settings.http().maxQueuedOutgoingBytes;
    // Limits are set per listener while none of them is listening yet, so they are in place before
    // the first connection is accepted. The lambda refers to local variables and is valid only
    // during this call.
    m_multiAddressHttpServer->forEachListener(
        [&keepAliveOptions, &inactivityTimeout, &streamLimits](
            vela_http::HttpStreamSocketServer* listener)
        {
            listener->setKeepAliveOptions(keepAliveOptions);
            // HTTP connections idle for longer than http/connectionInactivityTimeout are closed;
            // so are those whose answer makes no progress for that long.
            listener->setConnectionInactivityTimeout(inactivityTimeout);
            // Over http/maxQueuedOutgoingBytes of answers queued, a connection stops reading.
            // The request head deadline covers incomplete requests.
            listener->setStreamLimits(streamLimits);
        });

    return true;
}

} // namespace vela::hpm::http
