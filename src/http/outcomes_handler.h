#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include "platform/http/abstract_http_request_handler.h"
#include "platform/utils/db/async_sql_query_executor.h"
#include "src/http/allowed_networks.h"
#include "src/statistics/outcome_query.h"

namespace vela::hpm::http {

/**
 * GET /mediator/statistics/outcomes?since=T&until=T&step=S: how the sessions that started in a
 * range ended, per step (statistics table, JSON; see OutcomeReport::toJson). Served only to
 * clients in http/reportAllowedNetworks.
 *
 * - since, until: epoch seconds ("1766500000", up to 3 decimals), ISO 8601 with a zone
 *   ("2026-12-23T19:00:00Z", "2026-12-23T20:00:00.250+01:00"), "now" or "now-N" (N seconds before
 *   now). Defaults: until = now, since = until - 1 hour. since < until; times from 1970 to 9999.
 * - step: whole seconds from kMinStepSeconds to kMaxStepSeconds, at most kMaxSteps steps in the
 *   range. Default: 60 s, or the smallest whole number of seconds that keeps the range within
 *   kMaxSteps.
 * - Any other parameter, a repeated one or a value that does not read gets 400 with the reason.
 *
 * The queries run on the report connection of the statistics database, never on the I/O thread;
 * at most stats/maxConcurrentReports requests are with the database at once, others get 503.
 */
class OutcomesHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/mediator/statistics/outcomes";
    static constexpr qint64 kMinStepSeconds = 1;
    static constexpr qint64 kMaxStepSeconds = 86'400;
    static constexpr qint64 kMaxSteps = 1440;
    static constexpr qint64 kDefaultStepSeconds = 60;
    static constexpr qint64 kDefaultRangeSeconds = 3600;
    /** Longest query string read, in bytes. */
    static constexpr int kMaxQueryLength = 1024;
    /** Latest time accepted: 9999-12-31T23:59:59.999Z. */
    static constexpr qint64 kMaxTimeMs = 253'402'300'799'999;

    /** What every handler of a server shares. */
    struct Context
    {
        std::shared_ptr<const AllowedNetworks> allowedNetworks;
        QString settingName; //< of the network rule, for the refusals
        vela::utils::db::AsyncSqlQueryExecutor* executor = nullptr; //< report connection; outlives the server
        std::size_t maxConcurrentReports = 1; //< stats/maxConcurrentReports
        std::atomic<std::size_t> running{0}; //< reports with the database now
    };

    explicit OutcomesHandler(std::shared_ptr<Context> context);

    /** The range of the request's query, or none with the reason in `error`. */
    static std::optional<stats::OutcomeRange> parseRange(const QUrl& url, qint64 nowMs, QString* error);

    /** One time value of the forms above, in ms since the epoch; none when it does not read. */
    static std::optional<qint64> parseTime(const QString& text, qint64 nowMs);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<Context> m_context; //< shared with the server's other handlers
};

} // namespace vela::hpm::http
