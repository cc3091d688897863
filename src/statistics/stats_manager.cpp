/*
 * Opens the statistics database, a second query executor for reports, and the collector that
 * writes through the first. The constructor builds them in that order and throws if the report
 * executor cannot start; the destructor takes them down in reverse.
 */
#include "src/statistics/stats_manager.h"

#include <stdexcept>

#include "platform/utils/log/log.h"

namespace vela::hpm::stats {

namespace {

vela::utils::db::ConnectionOptions connectionOptionsOf(const conf::Settings& settings)
{
    vela::utils::db::ConnectionOptions options = settings.dbConnectionOptions();
    if (options.dataDirectory.isEmpty())
        options.dataDirectory = settings.dataDir();
    return options;
}

/** The parts of one outcome report run at once on PostgreSQL, one on each connection. */
constexpr int kReportConnections = 3;

// Takes the options by value, so the connection count of the main executor stays as it was.
vela::utils::db::ConnectionOptions reportConnectionOptionsOf(vela::utils::db::ConnectionOptions options)
{
    options.maxConnectionCount = kReportConnections;
    return options;
}

} // namespace

// Members are initialised in the order the class declares them. The controller must stay first:
// the other two use its options and its query executor.
StatsManager::StatsManager(const conf::Settings& settings):
    m_dbInstanceController(connectionOptionsOf(settings)),
    m_reportQueryExecutor(std::make_unique<vela::utils::db::AsyncSqlQueryExecutor>(
        reportConnectionOptionsOf(m_dbInstanceController.connectionOptions()))),
    m_collector(std::make_unique<Collector>(settings.statistics(), &m_dbInstanceController.queryExecutor()))
{
    if (!m_reportQueryExecutor->start())
    {
        VELA_ERROR(this, "Could not open the report connection to %1",
            m_dbInstanceController.connectionOptions().toString());
        throw std::runtime_error("Could not connect to DB");
    }
}

StatsManager::~StatsManager()
{
    // The collector first (its writes finish), then the report connection, then the database.
    m_collector.reset();
    m_reportQueryExecutor->pleaseStopSync();
}

Collector& StatsManager::collector()
{
    return *m_collector;
}

const Collector& StatsManager::collector() const
{
    return *m_collector;
}

} // namespace vela::hpm::stats
