#pragma once

#include <memory>

namespace vela::hpm { class Controller; class ServiceStatus; }
namespace vela::hpm::conf { class Settings; }

namespace vela::hpm::http {

class Server;

/**
 * Registers the operator pages in the server's dispatcher, under the report's network rule
 * (http/reportAllowedNetworks): the outcome report (/mediator/statistics/outcomes), the live
 * status (/mediator/statistics/live) and the dashboard (/mediator/dashboard and its files).
 * Called before the server listens; `controller` outlives the server. The live status shows the
 * readiness conditions of `serviceStatus` when it is given.
 */
void registerStatisticsRoutes(Server* server, const conf::Settings& settings, Controller& controller,
    std::shared_ptr<const ServiceStatus> serviceStatus = nullptr);

} // namespace vela::hpm::http
