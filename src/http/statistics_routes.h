#pragma once

namespace vela::hpm { class Controller; }
namespace vela::hpm::conf { class Settings; }

namespace vela::hpm::http {

class Server;

/**
 * Registers the operator pages in the server's dispatcher, under the report's network rule
 * (http/reportAllowedNetworks): the outcome report (/mediator/statistics/outcomes), the live
 * status (/mediator/statistics/live) and the dashboard (/mediator/dashboard and its files).
 * Called before the server listens; `controller` outlives the server.
 */
void registerStatisticsRoutes(Server* server, const conf::Settings& settings, Controller& controller);

} // namespace vela::hpm::http
