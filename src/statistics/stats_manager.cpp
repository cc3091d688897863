/*
 * Takes the connection options from the settings, completes them where no directory is named, and
 * builds the database controller and then the collector that feeds it.
 */
#include "src/statistics/stats_manager.h"

namespace vela::hpm::stats {

namespace {

vela::utils::db::ConnectionOptions connectionOptionsOf(const conf::Settings& settings)
{
    vela::utils::db::ConnectionOptions options = settings.dbConnectionOptions();
    if (options.dataDirectory.isEmpty())
        options.dataDirectory = settings.dataDir();
    return options;
}

} // namespace

// The collector's initialiser borrows the controller's executor, so m_dbInstanceController must
// stay declared before m_collector.
StatsManager::StatsManager(const conf::Settings& settings):
    m_dbInstanceController(connectionOptionsOf(settings)),
    m_collector(std::make_unique<Collector>(settings.statistics(), &m_dbInstanceController.queryExecutor()))
{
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
