#pragma once

#include <deque>
#include <vector>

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

    /**
     * Stores `records` in the running transaction, in order.
     *
     * Without `stored`, all or nothing: the first failure ends the work with its result (the
     * caller rolls the transaction back). With `stored` (resized to the records), each record
     * fails alone: stored[i] says whether record i went in, and the result is success unless the
     * connection itself failed. The default calls save() for each record.
     */
    virtual vela::utils::db::DBResult saveAll(
        vela::utils::db::QueryContext* queryContext,
        const std::vector<ConnectSession>& records,
        std::vector<bool>* stored);

    /** Appends every stored record to `records`. */
    virtual vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext,
        std::deque<ConnectSession>* records) = 0;
};

} // namespace vela::hpm::stats::dao
