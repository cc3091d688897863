#include "src/statistics/collector.h"

#include <utility>

#include "platform/utils/log/log.h"
#include "src/statistics/dao/data_object_factory.h"

namespace vela::hpm::stats {

using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;

Collector::Collector(
    const conf::Statistics& settings,
    vela::utils::db::AsyncSqlQueryExecutor* executor)
    :
    m_settings(settings),
    m_executor(executor),
    m_dataObject(dao::DataObjectFactory::create())
{
    if (!m_settings.enabled)
        VELA_INFO(this, "Connect session statistics are disabled; records are not stored");
}

Collector::~Collector()
{
    if (const int pending = m_startedAsyncCallsCounter.count(); pending > 0)
        VELA_DEBUG(this, "Waiting for %1 queued connect session statistics save(s) to complete", pending);
    m_startedAsyncCallsCounter.wait();
    m_dataObject.reset();
}

void Collector::saveConnectSessionStatistics(ConnectSession data)
{
    if (!m_settings.enabled)
    {
        VELA_VERBOSE(this, "Dropping connect session statistics of session %1: statistics are disabled",
            data.sessionId);
        return;
    }

    auto callGuard = m_startedAsyncCallsCounter.getScopedIncrement();
    m_executor->executeUpdate(
        [this, data = std::move(data)](QueryContext* queryContext) mutable
        {
            return m_dataObject->save(queryContext, std::move(data));
        },
        [this, callGuard = std::move(callGuard)](QueryContext* /*queryContext*/, DBResult result)
        {
            // The increment is given back when this handler is destroyed, after it has run.
            if (result == DBResult::cancelled)
                VELA_WARNING(this, "Connect session statistics record was not stored: the database is not running");
        });
}

dao::AbstractDataObject& Collector::dataObject()
{
    return *m_dataObject;
}

} // namespace vela::hpm::stats
