/*
 * Answers health, readiness and metrics requests from one ServiceStatus that the handlers share
 * and read through a pointer to const. Nothing is cached here: each request asks the status again.
 * Each processRequest builds its whole body in memory and calls the completion handler before it
 * returns, so no handler has to outlive its call for a pending answer.
 */
#include "service_status_handlers.h"

#include "platform/http/buffer_source.h"
#include "platform/utils/metrics/text_exposition.h"
#include "src/metrics/service_status.h"

namespace vela::hpm::http {

namespace {

constexpr int kOk = 200;
constexpr int kServiceUnavailable = 503;

// Takes the body by value and moves it into the source, so the result owns its bytes.
vela_http::RequestResult jsonResult(int statusCode, QByteArray body)
{
    return vela_http::RequestResult(
        statusCode, std::make_unique<vela_http::BufferSource>("application/json", std::move(body)));
}

} // namespace

HealthHandler::HealthHandler(std::shared_ptr<const ServiceStatus> status):
    m_status(std::move(status))
{
}

void HealthHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    if (m_status->isMainLoopRunning())
        completionHandler(jsonResult(kOk, R"({"status":"running"})"));
    else
        completionHandler(jsonResult(kServiceUnavailable, R"({"status":"notRunning"})"));
}

ReadyHandler::ReadyHandler(std::shared_ptr<const ServiceStatus> status):
    m_status(std::move(status))
{
}

void ReadyHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    // Read once, so that the status code and the body come from the same list: with two reads, a
    // condition changing in between could pair a 200 with a body that names it.
    const auto unmet = m_status->readiness().unmetConditions();
    completionHandler(jsonResult(unmet.empty() ? kOk : kServiceUnavailable, Readiness::toJson(unmet)));
}

MetricsHandler::MetricsHandler(std::shared_ptr<const ServiceStatus> status):
    m_status(std::move(status))
{
}

void MetricsHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    // The page is rendered anew for each request, and fromStdString copies it, so the body does
    // not depend on the temporary string.
    completionHandler(vela_http::RequestResult(
        kOk,
        std::make_unique<vela_http::BufferSource>(
            vela::utils::metrics::TextExposition::kContentType,
            QByteArray::fromStdString(m_status->renderMetrics()))));
}

} // namespace vela::hpm::http
