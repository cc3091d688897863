#pragma once

#include <memory>

#include "platform/http/abstract_http_request_handler.h"

namespace vela::hpm { class ServiceStatus; }

namespace vela::hpm::http {

/**
 * A GET handler whose answer is computed from the service status alone, at once, on the
 * connection's thread. Derived classes say only what they answer.
 */
class ServiceStatusHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    explicit ServiceStatusHandler(std::shared_ptr<const ServiceStatus> status);

protected:
    virtual vela_http::RequestResult answer(const ServiceStatus& status) const = 0;

    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) final;

private:
    const std::shared_ptr<const ServiceStatus> m_status; //< shared by the handlers of a server
};

/**
 * GET /health: 200 {"status":"running"} while the main loop runs, otherwise 503
 * {"status":"notRunning"}. Served to anyone.
 */
class HealthHandler: public ServiceStatusHandler
{
public:
    static constexpr char kHandlerPath[] = "/health";
    using ServiceStatusHandler::ServiceStatusHandler;

protected:
    vela_http::RequestResult answer(const ServiceStatus& status) const override;
};

/**
 * GET /ready: 200 when every readiness condition is met, otherwise 503; the body names the unmet
 * conditions (Readiness::toJson). Served to anyone.
 */
class ReadyHandler: public ServiceStatusHandler
{
public:
    static constexpr char kHandlerPath[] = "/ready";
    using ServiceStatusHandler::ServiceStatusHandler;

protected:
    vela_http::RequestResult answer(const ServiceStatus& status) const override;
};

/** GET /metrics: the metrics page, Prometheus text format 0.0.4. */
class MetricsHandler: public ServiceStatusHandler
{
public:
    static constexpr char kHandlerPath[] = "/metrics";
    using ServiceStatusHandler::ServiceStatusHandler;

protected:
    vela_http::RequestResult answer(const ServiceStatus& status) const override;
};

} // namespace vela::hpm::http
