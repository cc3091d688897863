/*
 * Registers the statistics table's structure scripts with the base class's updater, then
 * initializes the database; failure throws, so no half-opened controller exists.
 */
#include "src/statistics/dao/rdb/instance_controller.h"

#include <map>
#include <stdexcept>

#include "src/statistics/connection_statistics_info.h"

namespace vela::hpm::stats::dao::rdb {

using vela::utils::db::RdbmsDriverType;

InstanceController::InstanceController(const vela::utils::db::ConnectionOptions& dbConnectionOptions):
    vela::utils::db::InstanceController(dbConnectionOptions)
{
    // Added before initialize() and in list order, because later scripts alter the table the first
    // one creates.
    for (auto& script: connectSessionStructureScripts())
        dbStructureUpdater().addUpdateScript(std::move(script));

    if (!initialize())
        throw std::runtime_error("Could not connect to DB");
}

} // namespace vela::hpm::stats::dao::rdb
