/*
 * Default batch write: passes the records one by one to the virtual save() and either stops at the
 * first failure or notes the outcome of each record.
 */
#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats::dao {

using vela::utils::db::DBResult;

DBResult AbstractDataObject::saveAll(
    vela::utils::db::QueryContext* queryContext,
    const std::vector<ConnectSession>& records,
    std::vector<bool>* stored)
{
    if (stored)
        stored->assign(records.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        const DBResult result = save(queryContext, records[i]);
        // With flags the loop continues past a failure: success, ioError, success gives true,
        // false, true.
        if (stored)
            (*stored)[i] = result == DBResult::success;
        else if (result != DBResult::success)
            return result;
    }
    return DBResult::success;
}

} // namespace vela::hpm::stats::dao
