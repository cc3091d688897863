#pragma once

#include <memory>

#include "platform/utils/counter.h"
#include "platform/utils/db/async_sql_query_executor.h"
#include "src/settings.h"
#include "src/statistics/abstract_collector.h"
#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats {

/**
 * Hands each record to the query executor, which stores it through the data object on its own
 * thread. With statistics disabled (stats/enabled false) records are dropped, and that is logged
 * once. Destruction waits until every queued save has run: nothing handed over is lost on a clean
 * stop.
 */
class Collector: public AbstractCollector
{
public:
    /** `executor` must outlive the collector. */
    Collector(const conf::Statistics& settings, vela::utils::db::AsyncSqlQueryExecutor* executor);
    ~Collector() override;

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void saveConnectSessionStatistics(ConnectSession data) override;

    /** The data object the records go to (tests read the in-memory one). */
    dao::AbstractDataObject& dataObject();

private:
    /** Copy of the statistics settings group. */
    const conf::Statistics m_settings;
    /** Runs the saves; owned by the instance controller. */
    vela::utils::db::AsyncSqlQueryExecutor* const m_executor;
    /** Where the records go; created by dao::DataObjectFactory, owned. */
    std::unique_ptr<dao::AbstractDataObject> m_dataObject;
    /** Saves queued and not yet completed; waited for on destruction. */
    vela::utils::Counter m_startedAsyncCallsCounter;
};

} // namespace vela::hpm::stats
