#pragma once

#include <chrono>
#include <memory>

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "platform/http/abstract_http_request_handler.h"
#include "src/http/allowed_networks.h"

namespace vela::hpm {
class AbstractCloudDataProvider;
class HolePunchingProcessor;
class ListeningPeerPool;
class PeerRegistrator;
class ServiceStatus;
namespace stats { class StatsManager; }
} // namespace vela::hpm

namespace vela::hpm::http {

/**
 * GET /mediator/statistics/live: the numbers of the moment, for the dashboard (JSON, see the
 * README "HTTP interface"): registered and listening servers, bound clients, sessions running,
 * the health of the cloud database and of the statistics database, and the readiness conditions
 * of /ready. Read from memory, no query.
 * Served only to clients in http/reportAllowedNetworks.
 */
class LiveStatusHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/mediator/statistics/live";

    /** Where the numbers come from; every pointer but `cloud` is set and outlives the server. */
    struct Sources
    {
        std::shared_ptr<const AllowedNetworks> allowedNetworks;
        QString settingName; //< of the network rule, for the refusals
        const ListeningPeerPool* listeningPeerPool = nullptr;
        const PeerRegistrator* peerRegistrator = nullptr;
        const HolePunchingProcessor* holePunchingProcessor = nullptr;
        /** Null when the mediator runs without the cloud. */
        const AbstractCloudDataProvider* cloud = nullptr;
        stats::StatsManager* statsManager = nullptr;
        bool statisticsEnabled = true; //< stats/enabled
        std::chrono::steady_clock::time_point startTime; //< of the HTTP server
        /** The conditions of /ready; null: the answer has no "readiness". */
        std::shared_ptr<const ServiceStatus> serviceStatus;
    };

    explicit LiveStatusHandler(std::shared_ptr<const Sources> sources);

    /** The answer's body. */
    static QJsonObject status(const Sources& sources);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const Sources> m_sources; //< shared with the server's other handlers
};

} // namespace vela::hpm::http
