#pragma once

#include <memory>

#include "src/process/settings.h"
#include "src/statistics/collector.h"
#include "src/statistics/dao/rdb/instance_controller.h"

namespace vela::hpm::stats {

/**
 * The statistics of the mediator: the database (opened, with the table created on first use) and
 * the collector that stores records in it. Members are destroyed collector first, so every queued
 * save has run before the database closes.
 */
class StatsManager
{
public:
    /**
     * Uses settings.dbConnectionOptions(); a relative SQLite file name is placed in the
     * service's data directory (settings.dataDir()) unless the options name a directory already.
     * Throws std::runtime_error("Could not connect to DB") when the database cannot be used.
     */
    explicit StatsManager(const conf::Settings& settings);
    ~StatsManager();

    StatsManager(const StatsManager&) = delete;
    StatsManager& operator=(const StatsManager&) = delete;

    Collector& collector();
    const Collector& collector() const;
    /** The database, for reading the records back. */
    dao::rdb::InstanceController& dbInstanceController() { return m_dbInstanceController; }

    /**
     * Runs the report queries (outcome report) on connections of their own, so that a long read
     * never holds back the writes that connect results wait for.
     */
    vela::utils::db::AsyncSqlQueryExecutor& reportQueryExecutor() { return *m_reportQueryExecutor; }

private:
    /** The statistics database and its query executor. */
    dao::rdb::InstanceController m_dbInstanceController;
    /** Three connections for the report queries; started once the structure is current. */
    std::unique_ptr<vela::utils::db::AsyncSqlQueryExecutor> m_reportQueryExecutor;
    /** Queues records to the executor; destroyed first. */
    std::unique_ptr<Collector> m_collector;
};

} // namespace vela::hpm::stats
