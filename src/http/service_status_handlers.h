#pragma once

#include <memory>

#include "platform/http/abstract_http_request_handler.h"

namespace vela::hpm { class ServiceStatus; }

namespace vela::hpm::http {

/**
 * GET /health: 200 {"status":"running"} while the main loop runs, otherwise 503
 * {"status":"notRunning"}. Served to anyone.
 */
class HealthHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/health";

    explicit HealthHandler(std::shared_ptr<const ServiceStatus> status);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const ServiceStatus> m_status; //< shared by the handlers of a server
};

/**
 * GET /ready: 200 when every readiness condition is met, otherwise 503; the body names the unmet
 * conditions (Readiness::toJson). Served to anyone.
 */
class ReadyHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/ready";

    explicit ReadyHandler(std::shared_ptr<const ServiceStatus> status);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const ServiceStatus> m_status; //< shared by the handlers of a server
};

/** GET /metrics: the metrics page, Prometheus text format 0.0.4. */
class MetricsHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/metrics";

    explicit MetricsHandler(std::shared_ptr<const ServiceStatus> status);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const ServiceStatus> m_status; //< shared by the handlers of a server
};

} // namespace vela::hpm::http
