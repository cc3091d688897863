/*
 * Renders the metrics page and answers the readiness checks from the running STUN server,
 * controller and HTTP server. Setters install the three component pointers, and m_mutex guards
 * them: renderMetrics() holds it while the write functions read the components, so a setter called
 * meanwhile waits until the page is done with the old one. A null pointer is an ordinary state,
 * before a component is set or after it is withdrawn; the write functions then fall back to zeros
 * or default-constructed counters. The readiness checks registered by the constructor look at the
 * same controller pointer and turn what they find into a reason text.
 */
#include "service_status.h"

#include <QtCore/QString>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/message_counters.h"
#include "platform/utils/build_info.h"
#include "platform/utils/metrics/text_exposition.h"
#include "src/http/http_server.h"
#include "src/process/controller.h"
#include "src/process/stun_server.h"

namespace vela::hpm {

namespace {

using vela::stun::MessageCounters;
using vela::utils::metrics::TextExposition;
using Type = TextExposition::Type;

// A slot is an index into the counters, not a method number, so it is mapped back first. A
// negative method has no name to look up and is labelled "other".
std::string methodLabel(std::size_t slot)
{
    const int method = MessageCounters::methodOfSlot(slot);
    return method < 0 ? std::string("other") : api::methodName(method).toStdString();
}

// Up to and including kMaxResultCode a slot is the numeric result code itself and can be cast. The
// slot after that is already "other", which keeps the cast within the known codes.
std::string resultLabel(std::size_t slot)
{
    if (slot > static_cast<std::size_t>(MessageCounters::kMaxResultCode))
        return "other";
    return api::toString(static_cast<api::ResultCode>(slot)).toStdString();
}

void writeServers(TextExposition* page, const Controller* controller)
{
    // One serverCounts() call feeds both server gauges, so they describe the same count.
    const auto servers = controller
        ? controller->listeningPeerPool().serverCounts() : ListeningPeerPool::ServerCounts();
    page->single("connection_mediator_servers_registered",
        "Servers registered (bind) with the mediator.", Type::gauge, servers.registered);
    page->single("connection_mediator_servers_listening",
        "Registered servers that have sent listen.", Type::gauge, servers.listening);
    page->single("connection_mediator_bound_clients",
        "Clients bound with clientBind.", Type::gauge,
        controller ? controller->listeningPeerRegistrator().boundClientCount() : 0);
}

void writeSessions(TextExposition* page, const Controller* controller)
{
    // The processor is reached through the controller, so this one pointer stands for both being
    // there, and the samples below test only it.
    const HolePunchingProcessor* processor = controller ? &controller->holePunchingProcessor() : nullptr;
    page->single("connection_mediator_sessions_running",
        "Connect sessions running.", Type::gauge, processor ? processor->activeSessionCount() : 0);

    page->family("connection_mediator_sessions_finished_total",
        "Connect sessions ended, by the result their client reported (noResult: none came).",
        Type::counter);
    // Each slot gets a sample even at zero, so the set of series is the same with and without a
    // controller.
    for (std::size_t slot = 0; slot < HolePunchingProcessor::kSessionResultSlots; ++slot)
    {
        const std::string result = HolePunchingProcessor::finishedSessionSlotName(slot).toStdString();
        page->sample({{"result", result}}, processor ? processor->finishedSessionCount(slot) : 0);
    }
}

// Walks a table of method slots by result slots and writes just the cells that have counted
// something. The parse errors after it are two fixed series that appear at zero too.
void writeStunMessages(TextExposition* page, const StunServer* stunServer)
{
    const MessageCounters* counters = stunServer ? &stunServer->messageCounters() : nullptr;

    page->family("connection_mediator_stun_requests_total",
        "STUN requests answered, by method and result code (series appear once non-zero).",
        Type::counter);
    // Without counters the loop ends before its first pass: the family is still declared, but has
    // no samples.
    for (std::size_t method = 0; counters && method < MessageCounters::kMethodSlots; ++method)
    {
        // Built once per method, since the inner loop uses the same label for each result.
        const std::string methodName = methodLabel(method);
        for (std::size_t result = 0; result < MessageCounters::kResultSlots; ++result)
        {
            // The value is read once, tested and then written, so a counter that moves in between
            // cannot make the sample differ from what was tested. Skipping zeros keeps the page
            // short, as the full table has kMethodSlots times kResultSlots cells.
            if (const auto value = counters->answers(method, result))
                page->sample({{"method", methodName}, {"result", resultLabel(result)}}, value);
        }
    }

    page->family("connection_mediator_stun_parse_errors_total",
        "STUN messages that could not be parsed, by transport (tcp includes the HTTP tunnel).",
        Type::counter);
    page->sample({{"transport", "tcp"}},
        counters ? counters->parseErrors(MessageCounters::Transport::stream) : 0);
    page->sample({{"transport", "udp"}},
        counters ? counters->parseErrors(MessageCounters::Transport::udp) : 0);
}

void writeRefusedRequests(TextExposition* page, const Controller* controller)
{
    page->family("connection_mediator_server_requests_refused_total",
        "Server requests refused by authentication, by reason.", Type::counter);
    // The index is cast straight to a reason, so the reasons have to be numbered from 0 without
    // gaps up to kRefusalReasonCount.
    for (std::size_t i = 0; i < RequestProcessor::kRefusalReasonCount; ++i)
    {
        const auto reason = static_cast<RequestProcessor::RefusalReason>(i);
        std::uint64_t value = 0;
        // The three counts are added into one series per reason: 2, 0 and 3 refusals give 5. A
        // further processor that authenticates requests has to be added to this sum to be counted.
        if (controller)
        {
            // Each processor authenticates its own methods.
            value = controller->mediaserverEndpointTester().refusedRequestCount(reason)
                + controller->listeningPeerRegistrator().refusedRequestCount(reason)
                + controller->holePunchingProcessor().refusedRequestCount(reason);
        }
        page->sample({{"reason", RequestProcessor::toString(reason)}}, value);
    }
}

void writeConnections(
    TextExposition* page, const StunServer* stunServer, const http::Server* httpServer)
{
    // Each server is asked once and the samples below use that copy, so the figures of one server
    // come from the same call. A server that is not set is replaced by default-constructed
    // counters.
    const StunServer::Counters stun = stunServer ? stunServer->counters() : StunServer::Counters();
    const http::Server::Counters http = httpServer ? httpServer->counters() : http::Server::Counters();

    page->family("connection_mediator_open_connections",
        "Connections open now, by transport.", Type::gauge);
    // These three are gauges and fall again when connections close, unlike the totals further
    // down.
    page->sample({{"transport", "stun_tcp"}}, stun.tcpConnections);
    page->sample({{"transport", "stun_tunnel"}}, stun.tunnelConnections);
    page->sample({{"transport", "http"}}, http.connections);

    page->family("connection_mediator_accept_backoffs_total",
        "Times accepting paused for want of descriptors or memory, by listener.", Type::counter);
    page->sample({{"listener", "stun"}}, stun.acceptBackOffs);
    page->sample({{"listener", "http"}}, http.acceptBackOffs);

    page->family("connection_mediator_read_pauses_total",
        "Times a connection stopped reading because its send queue was full, by listener "
        "(stun includes the tunnel).", Type::counter);
    page->sample({{"listener", "stun"}}, stun.readPauses);
    page->sample({{"listener", "http"}}, http.readPauses);

    page->family("connection_mediator_connections_closed_total",
        "Connections closed by a limit, by listener and reason.", Type::counter);
    page->sample({{"listener", "stun"}, {"reason", "stalledSend"}}, stun.stalledSendCloses);
    page->sample({{"listener", "stun"}, {"reason", "incompleteMessage"}}, stun.incompleteMessageCloses);
    page->sample({{"listener", "http"}, {"reason", "stalledSend"}}, http.stalledSendCloses);
}

// Collects refusals from four places into one family: the STUN server's own counters and three
// processors of the controller. The STUN server and the controller can be absent independently, so
// each sample tests the pointer it reads from.
void writeCapRefusals(TextExposition* page, const StunServer* stunServer, const Controller* controller)
{
    const PeerRegistrator* registrator = controller ? &controller->listeningPeerRegistrator() : nullptr;
    const HolePunchingProcessor* processor = controller ? &controller->holePunchingProcessor() : nullptr;
    const MediaserverEndpointTester* tester = controller ? &controller->mediaserverEndpointTester() : nullptr;

    page->family("connection_mediator_cap_refusals_total",
        "Requests and connections refused by a cap, by the cap's setting.", Type::counter);
    // This is a separate counters() call from the one in writeConnections(), so the figure may be
    // slightly newer than those on the same page.
    page->sample({{"cap", "stun/maxConnectionsPerAddress"}},
        stunServer ? stunServer->counters().rejectedByAddressLimit : 0);
    page->sample({{"cap", "stun/maxBoundClientsPerConnection"}},
        registrator ? registrator->clientBindsRefusedPerConnection() : 0);
    page->sample({{"cap", "stun/maxBoundClientsPerAddress"}},
        registrator ? registrator->clientBindsRefusedPerAddress() : 0);
    page->sample({{"cap", "stun/maxBoundClients"}},
        registrator ? registrator->clientBindsRefusedInTotal() : 0);
    page->sample({{"cap", "stun/maxEndpointsPerPing"}},
        tester ? tester->pingsRefusedForTooManyEndpoints() : 0);
    page->sample({{"cap", "endpointCheckQueue"}},
        tester ? tester->pingsRefusedForFullQueue() : 0);
    page->sample({{"cap", "cloudConnect/maxSessionsPerServer"}},
        processor ? processor->connectsRefusedPerServer() : 0);
    page->sample({{"cap", "cloudConnect/maxSessions"}},
        processor ? processor->connectsRefusedInTotal() : 0);
}

void writeStatistics(TextExposition* page, const Controller* controller)
{
    // A single copy of the collector's counters supplies the four values below.
    const auto counters = controller
        ? controller->statsManager().collector().counters() : stats::Collector::Counters();
    page->family("connection_mediator_statistics_records_total",
        "Session records handed to the statistics database, by outcome.", Type::counter);
    page->sample({{"outcome", "stored"}}, counters.stored);
    page->sample({{"outcome", "failed"}}, counters.failed);
    page->single("connection_mediator_statistics_transactions_total",
        "Statistics transactions committed.", Type::counter, counters.transactions);
    page->single("connection_mediator_statistics_records_held_back_total",
        "Session records that found the statistics queue full and waited with their sessions.",
        Type::counter, counters.heldBack);
}

// Covers three cases with the same set of series: no controller, a controller without a cluster
// node (the instance runs alone), and a running node. In the first two, node and metrics are null
// and the node's values read as zero.
void writeCluster(TextExposition* page, const Controller* controller)
{
    using cluster::ClusterCounter;
    using cluster::ClusterMetrics;
    const ClusterNode* node = controller ? controller->clusterNode() : nullptr;
    const ClusterMetrics* metrics = node ? &node->metrics() : nullptr;
    // Looks up one counter of the node, or gives 0 without a node, so that the calls below need no
    // null test of their own.
    const auto value = [metrics](ClusterCounter counter) -> std::uint64_t
    {
        return metrics ? metrics->value(counter) : 0;
    };
    // The node is tested before its status is read. An instance that runs alone therefore shows 0
    // here, just like a degraded one, although clusterCheck() regards it as ready; the gauge by
    // itself does not tell the two apart.
    page->single("connection_mediator_cluster_store_reachable",
        "1 when the cluster store (Redis) is reachable and this instance's registrations are "
        "written; 0 when degraded or when the instance runs alone.", Type::gauge,
        std::uint64_t{node && node->status().reachable ? 1u : 0u});
    // This count is kept by the hole punching processor and not in the node's metrics, so it
    // depends on the controller alone.
    page->single("connection_mediator_cluster_forwarded_sessions_total",
        "Connect sessions whose server is held by another instance, forwarded over the bus.",
        Type::counter, std::uint64_t{controller ? controller->holePunchingProcessor().forwardedSessionCount() : 0});
    page->single("connection_mediator_cluster_forwarded_messages_total",
        "Bus messages delivered to another instance.", Type::counter,
        value(ClusterCounter::forwardedMessages));
    page->single("connection_mediator_cluster_forwarding_failures_total",
        "Bus messages that reached no instance (refused, store lost, no subscriber).", Type::counter,
        value(ClusterCounter::forwardingFailures));
    page->single("connection_mediator_cluster_lookups_unreachable_total",
        "Look-ups of other instances' servers answered as not found because the store could not "
        "be asked.", Type::counter, value(ClusterCounter::lookUpsWhileUnreachable));
    page->single("connection_mediator_cluster_refused_operations_total",
        "Store and bus operations refused: cluster/maxPendingOperations were waiting.", Type::counter,
        value(ClusterCounter::refusedOperations));
    page->single("connection_mediator_cluster_malformed_messages_total",
        "Received bus messages, client bind announcements and stored client binds refused by the "
        "checks.", Type::counter,
        value(ClusterCounter::malformedMessages));
    page->single("connection_mediator_cluster_republished_registrations_total",
        "Registrations written to the store again after a (re)connection.", Type::counter,
        value(ClusterCounter::republishedRegistrations));
    page->single("connection_mediator_cluster_unanswered_publishes_total",
        "Binds, listens and client binds answered before the store confirmed their write (it had not "
        "answered within a second).", Type::counter, value(ClusterCounter::unansweredPublishes));
    page->single("connection_mediator_cluster_client_binds_unwritten_total",
        "Client binds made here that the store did not take when they were made (written again "
        "after the reconnection).", Type::counter, value(ClusterCounter::unwrittenClientBinds));
    page->single("connection_mediator_cluster_client_binds_synchronized",
        "1 while this instance is subscribed to the other instances' client binds and has read "
        "them from the store; 0 otherwise and when the instance runs alone.", Type::gauge,
        std::uint64_t{node && node->clientBinds().isSynchronized() ? 1u : 0u});
    page->single("connection_mediator_cluster_remote_client_binds",
        "Client binds of other instances known here, announced to the servers that listen here.",
        Type::gauge, std::uint64_t{node ? node->clientBinds().remoteBindCount() : 0u});
    page->single("connection_mediator_cluster_remote_client_binds_announced_total",
        "Client binds of other instances announced to this instance's listening servers as they "
        "were made.", Type::counter, value(ClusterCounter::announcedRemoteClientBinds));
    page->single("connection_mediator_cluster_remote_client_binds_refused_total",
        "Client binds of other instances not kept: cluster/maxRemoteClientBinds were known.",
        Type::counter, value(ClusterCounter::refusedRemoteClientBinds));
    page->single("connection_mediator_cluster_store_connections_total",
        "Connections made to the store: the first and every reconnection.", Type::counter,
        value(ClusterCounter::storeConnections));
    page->family("connection_mediator_cluster_store_round_trip_last_seconds",
        "Round-trip time of the last answered store command.", Type::gauge);
    // The metric is kept in microseconds and published in seconds: 2500 becomes 0.0025. The empty
    // label set gives a sample without labels, and 0 is written when there is no node.
    page->sample({}, metrics ? static_cast<double>(metrics->lastRoundTripUs()) / 1e6 : 0.0);
    page->family("connection_mediator_cluster_store_round_trips_total",
        "Answered store commands by round-trip time, cumulative: le is the upper bound in seconds.",
        Type::counter);
    // The buckets are added up as the loop goes, because each sample must include the faster ones:
    // bucket counts of 5, 3 and 2 are written as 5, 8 and 10. The bounds have to be in ascending
    // order for this to hold.
    std::uint64_t cumulative = 0;
    // The loop deliberately runs one step past the bounds: n bounds make n + 1 buckets, the last
    // one for round trips above the highest bound.
    for (std::size_t i = 0; i <= ClusterMetrics::kRoundTripBoundsUs.size(); ++i)
    {
        cumulative += metrics ? metrics->roundTripBucket(i) : 0;
        // The bounds array is indexed only below its size; the extra step takes the label "+Inf"
        // instead. QString::number() does not follow the locale, so the decimal sign is a point:
        // 1500 microseconds give "0.0015", and 50 give "5e-05".
        const std::string bound = i < ClusterMetrics::kRoundTripBoundsUs.size()
            ? QString::number(static_cast<double>(ClusterMetrics::kRoundTripBoundsUs[i]) / 1e6).toStdString()
            : std::string("+Inf");
        page->sample({{"le", bound}}, cumulative);
    }
}

void writeCloud(TextExposition* page, const Controller* controller)
{
    // The provider can be null even with a controller, so it gets its own test before its
    // statistics are read.
    const AbstractCloudDataProvider* cloud = controller ? controller->cloudDataProvider() : nullptr;
    const auto fetches = cloud ? cloud->fetchStatistics() : AbstractCloudDataProvider::FetchStatistics();
    page->single("connection_mediator_cloud_fetches_total",
        "System list fetches from the cloud database that completed.", Type::counter, fetches.fetches);
    page->single("connection_mediator_cloud_fetch_failures_total",
        "System list fetches from the cloud database that failed.", Type::counter, fetches.failures);
    page->family("connection_mediator_cloud_last_success_timestamp_seconds",
        "When the last system list fetch succeeded, seconds since the Unix epoch (0: never).",
        Type::gauge);
    // Dividing by 1000.0 as a double keeps the milliseconds: 1500 is written as 1.5. A value of 0
    // stays 0, which the help text defines as never.
    page->sample({}, static_cast<double>(fetches.lastSuccessUtcMs) / 1000.0);
}

} // namespace

// Registers the three readiness conditions in the order in which they are evaluated and reported.
// The checks capture this, so the object has to stay at its address and outlive any evaluation of
// m_readiness.
ServiceStatus::ServiceStatus()
{
    m_readiness.addCondition(QStringLiteral("listening"),
        [this]()
        {
            return m_listening
                ? QString()
                : QStringLiteral("the STUN and HTTP listeners are not all listening");
        });
    // The check locks m_mutex itself, so readiness must not be evaluated by a thread that already
    // holds it.
    m_readiness.addCondition(QStringLiteral("systemListLoaded"),
        [this]() { return systemListCheck(); });
    m_readiness.addCondition(QStringLiteral("clusterStore"),
        [this]() { return clusterCheck(); });
}

// Passes on the node's status text as the reason, so an empty text means the condition is met.
// Without a node there is no store to wait for and the condition is met as well. A missing
// controller also ends up here as met; systemListCheck() is the one that reports it.
QString ServiceStatus::clusterCheck() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const ClusterNode* node = m_controller ? m_controller->clusterNode() : nullptr;
    return node ? node->status().text : QString();
}

// The pointer stays in use until it is replaced, so it has to be set to null before the server is
// destroyed. As renderMetrics() holds the same mutex, no page is still reading the old server once
// this returns.
void ServiceStatus::setStunServer(const StunServer* stunServer)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stunServer = stunServer;
}

// The same rule applies as for the STUN server, and here the readiness checks read the pointer
// too. Setting null makes the "systemListLoaded" condition unmet, so withdrawing the controller
// also takes the service out of readiness.
void ServiceStatus::setController(const Controller* controller)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_controller = controller;
}

// Follows the same rule: withdraw the pointer before the server goes. It is read by
// writeConnections() alone and has no influence on readiness.
void ServiceStatus::setHttpServer(const http::Server* httpServer)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_httpServer = httpServer;
}

QString ServiceStatus::systemListCheck() const
{
    // Held until the return, so that the controller and its provider cannot be withdrawn between
    // the null test and the fetch statistics.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_controller)
        return QStringLiteral("the mediator's components are not running");
    const AbstractCloudDataProvider* cloud = m_controller->cloudDataProvider();
    // Without a provider there is no list to wait for, so the condition counts as met. With one,
    // it is unmet until its statistics say that a list is loaded.
    if (cloud && !cloud->fetchStatistics().loaded)
        return QStringLiteral("no system list has been loaded from the cloud database yet");
    return QString();
}

// Builds the page in a local object: the build information first, which needs no component and so
// no lock, then the component families under m_mutex.
std::string ServiceStatus::renderMetrics() const
{
    TextExposition page;
    page.family("connection_mediator_build_info",
        "The mediator's build: version, commit and build type (always 1).", Type::gauge);
    const std::string version = vela::utils::BuildInfo::version().toStdString();
    const std::string commit = vela::utils::BuildInfo::commit().toStdString();
    const std::string buildType = vela::utils::BuildInfo::buildType().toStdString();
    // The information is in the labels; the constant 1 is there because a sample needs a value.
    page.sample({{"version", version}, {"commit", commit}, {"build_type", buildType}}, std::uint64_t{1});

    // One lock spans all the write functions, so they see the same three pointers. std::mutex is
    // not recursive: nothing called from here may come back to a setter or a readiness check of
    // this object, or the thread would block on itself.
    const std::lock_guard<std::mutex> lock(m_mutex);
    writeServers(&page, m_controller);
    writeSessions(&page, m_controller);
    writeStunMessages(&page, m_stunServer);
    writeRefusedRequests(&page, m_controller);
    writeConnections(&page, m_stunServer, m_httpServer);
    writeCapRefusals(&page, m_stunServer, m_controller);
    writeStatistics(&page, m_controller);
    writeCloud(&page, m_controller);
    writeCluster(&page, m_controller);
    return page.take();
}

} // namespace vela::hpm
