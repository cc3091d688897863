#pragma once

#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/instance_controller.h"

namespace vela::hpm::stats::dao::rdb {

/** The statistics database: opened, and brought to the structure of the statistics table. */
class InstanceController: public vela::utils::db::InstanceController
{
public:
    /** Throws std::runtime_error("Could not connect to DB") when the database cannot be used. */
    explicit InstanceController(const vela::utils::db::ConnectionOptions& dbConnectionOptions);
};

} // namespace vela::hpm::stats::dao::rdb
