#pragma once

#include <deque>

#include "platform/utils/db/db_result.h"
#include "platform/utils/db/query_context.h"
#include "src/statistics/connection_statistics_info.h"

namespace vela::hpm::stats::dao {

/**
 * Storage of connect session records. Called on the query executor's threads, possibly several
 * at once, each with the connection of its thread.
 */
class AbstractDataObject
{
public:
    virtual ~AbstractDataObject() = default;

    virtual vela::utils::db::DBResult save(
        vela::utils::db::QueryContext* queryContext,
        ConnectSession connectionRecord) = 0;

    /** Appends every stored record to `records`. */
    virtual vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext,
        std::deque<ConnectSession>* records) = 0;
};

} // namespace vela::hpm::stats::dao
