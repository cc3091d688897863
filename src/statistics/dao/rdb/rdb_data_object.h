#pragma once

#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats::dao::rdb {

/** Stores records in the SQL table connect_session_statistics. Has no state. */
class DataObject: public AbstractDataObject
{
public:
    vela::utils::db::DBResult save(
        vela::utils::db::QueryContext* queryContext,
        ConnectSession connectionRecord) override;

    /**
     * Prepared inserts: on a database server multi-row ones of up to kMaxRowsPerInsertStatement
     * rows each, on SQLite one prepared row executed for each record. With `stored`,
     * each record is written by a one-row insert under a savepoint of its own, so that a failing
     * one is rolled back alone.
     */
    vela::utils::db::DBResult saveAll(
        vela::utils::db::QueryContext* queryContext,
        const std::vector<ConnectSession>& records,
        std::vector<bool>* stored) override;

    vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext,
        std::deque<ConnectSession>* records) override;
};

} // namespace vela::hpm::stats::dao::rdb
