#include "service_status_handlers.h"

#include "platform/http/buffer_source.h"
#include "platform/utils/metrics/text_exposition.h"
#include "src/metrics/service_status.h"

namespace vela::hpm::http {

namespace {

constexpr int kOk = 200;
constexpr int kServiceUnavailable = 503;

vela_http::RequestResult jsonResult(int statusCode, QByteArray body)
{
    return vela_http::RequestResult(
        statusCode, std::make_unique<vela_http::BufferSource>("application/json", std::move(body)));
}

} // namespace

ServiceStatusHandler::ServiceStatusHandler(std::shared_ptr<const ServiceStatus> status):
    m_status(std::move(status))
{
}

void ServiceStatusHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    completionHandler(answer(*m_status));
}

vela_http::RequestResult HealthHandler::answer(const ServiceStatus& status) const
{
    if (status.isMainLoopRunning())
        return jsonResult(kOk, R"({"status":"running"})");
    return jsonResult(kServiceUnavailable, R"({"status":"notRunning"})");
}

vela_http::RequestResult ReadyHandler::answer(const ServiceStatus& status) const
{
    const auto unmet = status.readiness().unmetConditions();
    return jsonResult(unmet.empty() ? kOk : kServiceUnavailable, Readiness::toJson(unmet));
}

vela_http::RequestResult MetricsHandler::answer(const ServiceStatus& status) const
{
    return vela_http::RequestResult(
        kOk,
        std::make_unique<vela_http::BufferSource>(
            vela::utils::metrics::TextExposition::kContentType,
            QByteArray::fromStdString(status.renderMetrics())));
}

} // namespace vela::hpm::http
