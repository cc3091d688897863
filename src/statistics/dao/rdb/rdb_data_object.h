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

    vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext,
        std::deque<ConnectSession>* records) override;
};

} // namespace vela::hpm::stats::dao::rdb
