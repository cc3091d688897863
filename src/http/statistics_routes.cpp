/*
 * Connects the operator pages to the server's dispatcher. For each page it fills one shared state
 * object, then registers a factory that holds that object and makes a new handler on each call.
 * The network rule and its setting name are read from the server once and given to all three page
 * groups. The states also keep plain pointers into the controller, so they are valid only while it
 * lives.
 */
#include "src/http/statistics_routes.h"

#include <chrono>
#include <memory>

#include "src/http/dashboard_handler.h"
#include "src/http/http_server.h"
#include "src/http/live_status_handler.h"
#include "src/http/outcomes_handler.h"
#include "src/process/controller.h"
#include "src/process/settings.h"

namespace vela::hpm::http {

void registerStatisticsRoutes(Server* server, const conf::Settings& settings, Controller& controller,
    std::shared_ptr<const ServiceStatus> serviceStatus)
{
    const auto networks = server->reportAllowedNetworks();
    const QString settingName = QString::fromLatin1(Server::kReportAllowedNetworksSetting);
    vela_http::MessageDispatcher* dispatcher = server->messageDispatcher();

    // One context for every handler the factory makes: the running count in it has to be common to
    // them, since a context per handler would apply maxConcurrentReports to each one separately.
    auto outcomes = std::make_shared<OutcomesHandler::Context>();
    outcomes->allowedNetworks = networks;
    outcomes->settingName = settingName;
    outcomes->executor = &controller.statsManager().reportQueryExecutor();
    outcomes->maxConcurrentReports = settings.statistics().maxConcurrentReports;
    dispatcher->registerRequestProcessor<OutcomesHandler>(OutcomesHandler::kHandlerPath,
        [outcomes]() { return std::make_unique<OutcomesHandler>(outcomes); });

    auto live = std::make_shared<LiveStatusHandler::Sources>();
    live->allowedNetworks = networks;
    live->settingName = settingName;
    live->listeningPeerPool = &controller.listeningPeerPool();
    live->peerRegistrator = &controller.listeningPeerRegistrator();
    live->holePunchingProcessor = &controller.holePunchingProcessor();
    live->cloud = controller.cloudDataProvider();
    live->statsManager = &controller.statsManager();
    live->statisticsEnabled = settings.statistics().enabled;
    // The moment of registration, on the steady clock, so that changes of the wall clock do not
    // distort time measured from it.
    live->startTime = std::chrono::steady_clock::now();
    live->serviceStatus = std::move(serviceStatus);
    dispatcher->registerRequestProcessor<LiveStatusHandler>(LiveStatusHandler::kHandlerPath,
        [live = std::shared_ptr<const LiveStatusHandler::Sources>(live)]()
        {
            return std::make_unique<LiveStatusHandler>(live);
        });

    auto files = std::make_shared<DashboardHandler::Files>();
    files->allowedNetworks = networks;
    files->settingName = settingName;
    files->byPath = DashboardHandler::loadFiles();
    const std::shared_ptr<const DashboardHandler::Files> sharedFiles = files;
    // One route per loaded file, under its key in the map; an empty map registers none.
    for (const auto& [path, file]: sharedFiles->byPath)
    {
        // The init-capture gives each factory its own copy of the path; C++17 does not let a
        // lambda capture a structured binding by its bare name.
        dispatcher->registerRequestProcessor<DashboardHandler>(path,
            [sharedFiles, path = path]() { return std::make_unique<DashboardHandler>(sharedFiles, path); });
    }
}

} // namespace vela::hpm::http
