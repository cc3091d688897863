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

    Collector& collector();
    const Collector& collector() const;
    /** The database, for reading the records back. */
    dao::rdb::InstanceController& dbInstanceController() { return m_dbInstanceController; }

private:
    /** The statistics database and its query executor. */
    dao::rdb::InstanceController m_dbInstanceController;
    /** Queues records to the executor; destroyed first. */
    std::unique_ptr<Collector> m_collector;
};

} // namespace vela::hpm::stats
