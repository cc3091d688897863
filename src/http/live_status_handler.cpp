/*
 * Answers a GET or HEAD request with a JSON snapshot of the mediator's state, gathered within the
 * call. processRequest() applies the network rule and the method check, then status() collects the
 * pool, session, cloud and database numbers, with helpers for the nested objects. The handler
 * keeps no state but the shared, constant Sources. These are read one after another, so the
 * numbers need not belong to exactly the same instant.
 */
#include "src/http/live_status_handler.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>

#include "platform/utils/db/connection_options.h"
#include "platform/utils/log/log.h"
#include "src/cloud/abstract_cloud_data_provider.h"
#include "src/http/access_restricted_handler.h"
#include "src/http/json_answer.h"
#include "src/mediation/hole_punching_processor.h"
#include "src/metrics/service_status.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/peer_registrator.h"
#include "src/statistics/outcome_query.h"
#include "src/statistics/stats_manager.h"

namespace vela::hpm::http {

namespace {

constexpr int kOk = 200;

QJsonValue timeValue(const std::optional<std::chrono::system_clock::time_point>& time)
{
    // A time that was never set becomes JSON null, so it cannot be mistaken for a date.
    if (!time)
        return QJsonValue(QJsonValue::Null);
    return stats::utcTimeText(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

QJsonObject cloudStatus(const AbstractCloudDataProvider* cloud)
{
    // Both branches write the same five keys, so a reader of the answer finds them with or without
    // the cloud; a key added to one belongs in the other too.
    if (!cloud)
    {
        // cloud_db/runWithCloud is false: every system is accepted, nothing to reach.
        return QJsonObject{
            {QStringLiteral("state"), QStringLiteral("off")},
            {QStringLiteral("systems"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("lastSuccess"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("lastFailure"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("lastError"), QString()},
        };
    }
    const auto health = cloud->health();
    return QJsonObject{
        {QStringLiteral("state"), toString(health.state)},
        {QStringLiteral("systems"), static_cast<qint64>(health.systemCount)},
        {QStringLiteral("lastSuccess"), timeValue(health.lastSuccess)},
        {QStringLiteral("lastFailure"), timeValue(health.lastFailure)},
        {QStringLiteral("lastError"), health.lastError},
    };
}

QJsonObject databaseStatus(stats::StatsManager& manager, bool enabled)
{
    const auto counters = manager.collector().counters();
    const bool running = manager.dbInstanceController().queryExecutor().isRunning();
    QString state;
    // The order decides which state wins: disabled statistics are "off" even though the executor
    // is not running, and a stopped executor is "down" whatever became of the last batch.
    // "failing" therefore means enabled, running, and the last batch failed.
    if (!enabled)
        state = QStringLiteral("off");
    else if (!running)
        state = QStringLiteral("down");
    else if (counters.lastBatchFailed)
        state = QStringLiteral("failing");
    else
        state = QStringLiteral("ok");
    return QJsonObject{
        {QStringLiteral("state"), state},
        {QStringLiteral("driver"),
            vela::utils::db::toString(manager.dbInstanceController().connectionOptions().driverType)},
        {QStringLiteral("recordsStored"), static_cast<qint64>(counters.stored)},
        {QStringLiteral("recordsFailed"), static_cast<qint64>(counters.failed)},
        {QStringLiteral("recordsWaiting"), static_cast<qint64>(counters.waiting)},
        {QStringLiteral("transactions"), static_cast<qint64>(counters.transactions)},
    };
}

/** The same conditions /ready evaluates, in the same shape. */
QJsonObject readinessStatus(const ServiceStatus& status)
{
    // "ready" is derived from this one list, so the two fields cannot contradict each other: two
    // unmet conditions give two entries and false, none gives an empty array and true.
    QJsonArray unmet;
    for (const auto& condition: status.readiness().unmetConditions())
    {
        unmet.push_back(QJsonObject{
            {QStringLiteral("condition"), condition.condition},
            {QStringLiteral("reason"), condition.reason},
        });
    }
    return QJsonObject{
        {QStringLiteral("ready"), unmet.isEmpty()},
        {QStringLiteral("unmet"), unmet},
    };
}

} // namespace

LiveStatusHandler::LiveStatusHandler(std::shared_ptr<const Sources> sources):
    m_sources(std::move(sources))
{
}

QJsonObject LiveStatusHandler::status(const Sources& sources)
{
    // Every source but cloud and serviceStatus is dereferenced directly and must be set,
    // statsManager even when statistics are disabled.
    const auto poolCounts = sources.listeningPeerPool->serverCounts();
    // The wall clock gives the time shown, the steady clock the uptime, so a correction of the
    // system time does not distort the uptime.
    const auto now = std::chrono::system_clock::now();
    QJsonObject answer{
        {QStringLiteral("time"), stats::utcTimeText(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count())},
        {QStringLiteral("uptimeSeconds"), static_cast<qint64>(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - sources.startTime).count())},
        {QStringLiteral("registeredServers"), static_cast<qint64>(poolCounts.registered)},
        {QStringLiteral("listeningServers"), static_cast<qint64>(poolCounts.listening)},
        {QStringLiteral("boundClients"), static_cast<qint64>(sources.peerRegistrator->boundClientCount())},
        {QStringLiteral("sessionsRunning"),
            static_cast<qint64>(sources.holePunchingProcessor->activeSessionCount())},
        {QStringLiteral("cloud"), cloudStatus(sources.cloud)},
        {QStringLiteral("database"), databaseStatus(*sources.statsManager, sources.statisticsEnabled)},
    };
    if (sources.serviceStatus)
        answer.insert(QStringLiteral("readiness"), readinessStatus(*sources.serviceStatus));
    return answer;
}

void LiveStatusHandler::processRequest(
    vela_http::HttpServerConnection* connection,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler completionHandler)
{
    // The network rule comes first, so a client outside it is not told which methods are accepted.
    // A failed check has used completionHandler for its refusal, so the second must not run after
    // it and nothing more is answered here.
    if (!AccessRestrictedHandler::admit(vela::utils::log::Tag(this), m_sources->allowedNetworks.get(),
            m_sources->settingName, connection, request, &completionHandler)
        || !admitGetOnly(request, response, &completionHandler))
    {
        return;
    }
    vela_http::insertOrReplaceHeader(&response->headers, "Cache-Control", "no-store");
    completionHandler(jsonAnswer(kOk, status(*m_sources)));
}

} // namespace vela::hpm::http
