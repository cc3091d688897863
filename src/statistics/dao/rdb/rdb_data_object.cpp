#include "src/statistics/dao/rdb/rdb_data_object.h"

#include <sqlite3.h>

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/utils/assert.h"
#include "platform/utils/db/sqlite_handle.h"
#include "platform/utils/db/sqlite_statements.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::stats::dao::rdb {

using vela::utils::db::DBResult;

namespace {

// The statement text is fixed, so a failure to prepare is treated as a broken invariant and not as
// a bad record.
bool prepareInsert(QSqlQuery* query)
{
    if (query->prepare(QString::fromLatin1(kInsertConnectSessionStatement)))
        return true;
    VELA_ASSERT(false, QStringLiteral("Insert statement of connect session statistics does not prepare"));
    VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to prepare connect session statistics query. %1",
        query->lastError().text());
    return false;
}

// Needs a query that prepareInsert() has prepared, and can be called on it repeatedly.
bool insert(QSqlQuery* query, const ConnectSession& record)
{
    bind(record, query);
    if (query->exec())
        return true;
    VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to save connect session statistics to DB. %1",
        query->lastError().text());
    return false;
}

/**
 * Writes records [first, first + rows) with the prepared multi-row insert `query` of `rows`
 * rows.
 */
bool insertRows(QSqlQuery* query, const std::vector<ConnectSession>& records, std::size_t first, int rows)
{
    for (int row = 0; row < rows; ++row)
    {
        bindAt(records[first + static_cast<std::size_t>(row)], query,
            row * static_cast<int>(kConnectSessionMembers.size()));
    }
    if (query->exec())
        return true;
    VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to save %1 connect session statistics records to DB. %2",
        rows, query->lastError().text());
    return false;
}

bool prepareRows(QSqlQuery* query, int rows)
{
    if (query->prepare(multiRowInsertStatement(rows)))
        return true;
    VELA_ASSERT(false, QStringLiteral("Multi-row insert of connect session statistics does not prepare"));
    VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to prepare connect session statistics query. %1",
        query->lastError().text());
    return false;
}

/**
 * SQLite: one prepared row executed again for each record, through SQLite's own interface (a
 * row through Qt's costs a QVariant and a UTF-16 copy of each value, and several allocations a
 * value); the rows are those the Qt path writes.
 */
DBResult saveAllToSqlite(sqlite3* database, vela::utils::db::SqliteStatements* kept,
    const std::vector<ConnectSession>& records)
{
    // The connection's kept statement: parsed once for the connection's life.
    static const QByteArray text = multiRowInsertStatement(1).toUtf8();
    sqlite3_stmt* const statement = kept->get(database, text);
    if (!statement)
    {
        VELA_ASSERT(false, QStringLiteral("Insert statement of connect session statistics does not prepare"));
        VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to prepare connect session statistics query. %1",
            QString::fromUtf8(sqlite3_errmsg(database)));
        return DBResult::statementError;
    }
    DBResult result = DBResult::success;
    for (const ConnectSession& record: records)
    {
        sqlite3_reset(statement);
        if (!bindToSqlite(record, statement) || sqlite3_step(statement) != SQLITE_DONE)
        {
            VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to save %1 connect session statistics records to DB. %2",
                records.size(), QString::fromUtf8(sqlite3_errmsg(database)));
            result = DBResult::ioError;
            break;
        }
    }
    sqlite3_reset(statement); //< a kept statement stays, finished, for the next transaction
    return result;
}

bool execute(QSqlDatabase* connection, const char* statement)
{
    // A query of its own, so that the caller's prepared insert survives the savepoint statements
    // run between records.
    QSqlQuery query(*connection);
    return query.exec(QString::fromLatin1(statement));
}

} // namespace

DBResult DataObject::save(vela::utils::db::QueryContext* queryContext, ConnectSession connectionRecord)
{
    QSqlQuery query(*queryContext->connection());
    if (!prepareInsert(&query))
        return DBResult::statementError;
    return insert(&query, connectionRecord) ? DBResult::success : DBResult::ioError;
}

DBResult DataObject::saveAll(
    vela::utils::db::QueryContext* queryContext,
    const std::vector<ConnectSession>& records,
    std::vector<bool>* stored)
{
    QSqlDatabase* connection = queryContext->connection();
    if (!stored)
    {
        // Whole statements of `rowsPerStatement` rows, then one for the rest: at most two
        // statements are prepared per transaction. A server answers each statement in a round
        // trip, so there many rows go in one; SQLite runs in the process, where one prepared row
        // executed again is fastest (a long statement costs more to prepare than it saves).
        sqlite3* const database = vela::utils::db::sqliteHandleOf(connection);
        if (database && queryContext->sqliteStatements())
            return saveAllToSqlite(database, queryContext->sqliteStatements(), records);
        const bool isServer = connection->driverName() != QLatin1String("QSQLITE");
        const int rowsPerStatement = isServer ? kMaxRowsPerInsertStatement : 1;
        const std::size_t fullRows = static_cast<std::size_t>(rowsPerStatement);
        std::size_t done = 0;
        if (records.size() >= fullRows)
        {
            QSqlQuery query(*connection);
            if (!prepareRows(&query, rowsPerStatement))
                return DBResult::statementError;
            for (; records.size() - done >= fullRows; done += fullRows)
            {
                if (!insertRows(&query, records, done, rowsPerStatement))
                    return DBResult::ioError;
            }
        }
        if (done < records.size())
        {
            const int rest = static_cast<int>(records.size() - done);
            QSqlQuery query(*connection);
            if (!prepareRows(&query, rest))
                return DBResult::statementError;
            if (!insertRows(&query, records, done, rest))
                return DBResult::ioError;
        }
        return DBResult::success;
    }

    QSqlQuery query(*connection);
    if (!prepareInsert(&query))
        return DBResult::statementError;
    stored->assign(records.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        if (!execute(connection, "SAVEPOINT connect_session_record"))
            return DBResult::ioError; //< the transaction itself is gone
        (*stored)[i] = insert(&query, records[i]);
        const bool ended = (*stored)[i]
            ? execute(connection, "RELEASE SAVEPOINT connect_session_record")
            : execute(connection, "ROLLBACK TO SAVEPOINT connect_session_record")
                && execute(connection, "RELEASE SAVEPOINT connect_session_record");
        if (!ended)
            return DBResult::ioError;
    }
    return DBResult::success;
}

DBResult DataObject::readAllRecords(
    vela::utils::db::QueryContext* queryContext,
    std::deque<ConnectSession>* records)
{
    QSqlQuery query(*queryContext->connection());
    // Set before the query runs, so that the driver need not cache rows; fetchAll() moves only
    // with next().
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

    // Must come after exec(), as the column positions are taken from the result.
    fetchAll(&query, records);
    return DBResult::success;
}

} // namespace vela::hpm::stats::dao::rdb
