#include "src/statistics/dao/rdb/rdb_data_object.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::stats::dao::rdb {

using vela::utils::db::DBResult;

DBResult DataObject::save(vela::utils::db::QueryContext* queryContext, ConnectSession connectionRecord)
{
    QSqlQuery query(*queryContext->connection());
    if (!query.prepare(QString::fromLatin1(kInsertConnectSessionStatement)))
    {
        VELA_ASSERT(false, QStringLiteral("Insert statement of connect session statistics does not prepare"));
        VELA_DEBUG(this, "Failed to prepare connect session statistics query. %1", query.lastError().text());
        return DBResult::statementError;
    }

    bind(connectionRecord, &query);
    if (!query.exec())
    {
        VELA_DEBUG(this, "Failed to save connect session statistics to DB. %1", query.lastError().text());
        return DBResult::ioError;
    }
    return DBResult::success;
}

DBResult DataObject::readAllRecords(
    vela::utils::db::QueryContext* queryContext,
    std::deque<ConnectSession>* records)
{
    QSqlQuery query(*queryContext->connection());
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromLatin1(kSelectConnectSessionStatement)))
    {
        VELA_ASSERT(false, QStringLiteral("Select statement of connect session statistics does not prepare"));
        VELA_DEBUG(this, "Failed to prepare fetch connect session statistics query. %1",
            query.lastError().text());
        return DBResult::statementError;
    }

    if (!query.exec())
    {
        VELA_DEBUG(this, "Failed to fetch connect session statistics from DB. %1", query.lastError().text());
        return DBResult::ioError;
    }

    fetchAll(&query, records);
    return DBResult::success;
}

} // namespace vela::hpm::stats::dao::rdb
