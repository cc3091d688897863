/*
 * Brings a database from its stored structure version up to the number of scripts added.
 * updateStructSync() passes update() to the executor, which calls it with a QueryContext; update()
 * creates the version table when needed, reads the version, runs the scripts from there on and
 * stores the new count. The version is the number of steps done and so also the index of the next
 * script, which is why scripts may only be appended, not reordered or removed. The first step that
 * returns something other than success ends the run.
 */
#include "platform/utils/db/db_structure_updater.h"

#include <utility>

#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/utils/db/async_sql_query_executor.h"
#include "platform/utils/log/log.h"

namespace vela::utils::db {

namespace {

struct Token
{
    const char* name;
    const char* sqlite;
    const char* postgresql;
};

// Applied in this order by fixSqlForDriver(). A new token needs a text in both driver columns.
constexpr Token kTokens[] = {
    {"%bigint_primary_key_auto_increment%", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
    {"%blob%", "BLOB", "BYTEA"},
};

} // namespace

DbStructureUpdater::DbStructureUpdater(AsyncSqlQueryExecutor* executor):
    m_executor(executor)
{
}

// Stored under the key unknown, which applyScript() falls back to when the driver has no entry of
// its own.
void DbStructureUpdater::addUpdateScript(QByteArray script)
{
    std::map<RdbmsDriverType, QByteArray> scripts;
    scripts.emplace(RdbmsDriverType::unknown, std::move(script));
    m_scripts.push_back(std::move(scripts));
}

// An entry under unknown in this map serves the drivers not listed; a driver skips the step only
// when the map has neither.
void DbStructureUpdater::addUpdateScript(std::map<RdbmsDriverType, QByteArray> scriptsByDriver)
{
    m_scripts.push_back(std::move(scriptsByDriver));
}

int DbStructureUpdater::scriptCount() const
{
    return static_cast<int>(m_scripts.size());
}

bool DbStructureUpdater::updateStructSync()
{
    const DBResult result = m_executor->executeUpdateSync(
        [this](QueryContext* context) { return update(context); });
    if (result != DBResult::success)
    {
        VELA_ERROR(this, "Could not bring %1 to the current structure: %2",
            m_executor->connectionOptions().toString(), result);
        return false;
    }
    return true;
}

DBResult DbStructureUpdater::update(QueryContext* context)
{
    {
        // The inner scope destroys this query before the version is read, so it holds nothing on
        // the connection during the later steps.
        QSqlQuery createVersionTable(*context->connection());
        if (!createVersionTable.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS %1 (version INTEGER NOT NULL)").arg(kVersionTableName)))
        {
            VELA_ERROR(this, "Could not create table %1. %2",
                kVersionTableName, createVersionTable.lastError().text());
            return DBResult::ioError;
        }
    }

    int version = 0;
    if (const auto result = readVersion(context, &version); result != DBResult::success)
        return result;

    // A database that has had more updates than this program knows is left as it is and still
    // counts as success: with version 7 and 5 scripts nothing runs and the stored version stays 7.
    if (version > scriptCount())
    {
        VELA_WARNING(this, "Database %1 has structure version %2, newer than this program's %3",
            m_executor->connectionOptions().toString(), version, scriptCount());
        return DBResult::success;
    }
    if (version == scriptCount())
    {
        VELA_DEBUG(this, "Database structure is up to date (version %1)", version);
        return DBResult::success;
    }

    VELA_INFO(this, "Updating the structure of %1 from version %2 to %3",
        m_executor->connectionOptions().toString(), version, scriptCount());
    // With version 2 and 5 scripts this runs indices 2, 3 and 4; the line after the loop then
    // stores 5.
    for (int i = version; i < scriptCount(); ++i)
    {
        if (const auto result = applyScript(context, i); result != DBResult::success)
            return result;
    }
    // Written once, after the loop, so a failed script returns before the stored version can count
    // it.
    return writeVersion(context, scriptCount());
}

// Gives the stored version. An empty table gets a row with version 0, because the UPDATE in
// writeVersion() needs a row to change.
DBResult DbStructureUpdater::readVersion(QueryContext* context, int* version)
{
    QSqlQuery select(*context->connection());
    select.setForwardOnly(true);
    if (!select.prepare(QStringLiteral("SELECT version FROM %1").arg(kVersionTableName)))
    {
        VELA_ERROR(this, "Could not prepare the structure version query. %1", select.lastError().text());
        return DBResult::statementError;
    }
    if (!select.exec())
    {
        VELA_ERROR(this, "Could not read the structure version. %1", select.lastError().text());
        return DBResult::ioError;
    }
    if (select.next())
    {
        bool ok = false;
        *version = select.value(0).toInt(&ok);
        // Zero is valid and means that no script has run yet. A negative number must not get
        // through, since update() uses the version as its first index into m_scripts.
        if (!ok || *version < 0)
        {
            VELA_ERROR(this, "Unreadable structure version \"%1\" in table %2",
                select.value(0).toString(), kVersionTableName);
            return DBResult::ioError;
        }
        return DBResult::success;
    }
    // Ends the SELECT while its object is still in scope, before the same connection writes to the
    // table.
    select.finish();

    QSqlQuery insert(*context->connection());
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (version) VALUES (:version)").arg(kVersionTableName)))
    {
        VELA_ERROR(this, "Could not prepare the structure version insert. %1", insert.lastError().text());
        return DBResult::statementError;
    }
    insert.bindValue(QStringLiteral(":version"), 0);
    if (!insert.exec())
    {
        VELA_ERROR(this, "Could not store the structure version. %1", insert.lastError().text());
        return DBResult::ioError;
    }
    *version = 0;
    return DBResult::success;
}

// The UPDATE has no WHERE because the table holds one row. On an empty table it would succeed and
// change nothing, so readVersion() must have run first.
DBResult DbStructureUpdater::writeVersion(QueryContext* context, int version)
{
    QSqlQuery update(*context->connection());
    if (!update.prepare(QStringLiteral("UPDATE %1 SET version = :version").arg(kVersionTableName)))
    {
        VELA_ERROR(this, "Could not prepare the structure version update. %1", update.lastError().text());
        return DBResult::statementError;
    }
    update.bindValue(QStringLiteral(":version"), version);
    if (!update.exec())
    {
        VELA_ERROR(this, "Could not store the structure version. %1", update.lastError().text());
        return DBResult::ioError;
    }
    return DBResult::success;
}

// Runs one step for the connection's driver. The index counts from 0 while the log shows index +
// 1, so m_scripts[0] appears as update 1.
DBResult DbStructureUpdater::applyScript(QueryContext* context, int index)
{
    const auto& scripts = m_scripts[index];
    auto it = scripts.find(context->driverType());
    // The driver's own script wins; the one under unknown is only the fallback.
    if (it == scripts.end())
        it = scripts.find(RdbmsDriverType::unknown);
    if (it == scripts.end())
    {
        VELA_DEBUG(this, "Structure update %1 has nothing to do for %2", index + 1, context->driverType());
        return DBResult::success;
    }

    const QByteArray script = fixSqlForDriver(it->second, context->driverType());
    // Qt's SQLite driver takes one statement per exec(), hence the split. The first failing
    // statement ends the script, after the ones before it have already run.
    for (const QByteArray& statement: splitStatements(script))
    {
        // Fixed structure text of this program, never outside input; DDL cannot be prepared on
        // every driver, so it is executed directly.
        QSqlQuery query(*context->connection());
        if (!query.exec(QString::fromUtf8(statement)))
        {
            VELA_ERROR(this, "Structure update %1 failed. %2. Statement: %3",
                index + 1, query.lastError().text(), statement);
            return DBResult::ioError;
        }
    }
    VELA_DEBUG(this, "Applied structure update %1", index + 1);
    return DBResult::success;
}

QByteArray DbStructureUpdater::fixSqlForDriver(QByteArray script, RdbmsDriverType driverType)
{
    for (const Token& token: kTokens)
    {
        // Only postgresql gets its own text; every other driver type, unknown included, gets the
        // SQLite one. "data %blob%" becomes "data BYTEA" or "data BLOB".
        const char* replacement = driverType == RdbmsDriverType::postgresql ? token.postgresql : token.sqlite;
        script.replace(token.name, replacement);
    }
    return script;
}

// Scans the script once, gathering the current statement in `current`. Single and double quotes
// and "--" line comments are recognized; a ";" inside them does not split.
std::vector<QByteArray> DbStructureUpdater::splitStatements(const QByteArray& script)
{
    std::vector<QByteArray> statements;
    QByteArray current;
    // 0 outside quotes, otherwise the character that opened the quoted text and that alone can
    // close it.
    char quote = 0;
    for (int i = 0; i < script.size(); ++i)
    {
        const char c = script[i];
        if (quote)
        {
            current += c;
            // A doubled quote closes the text and reopens it at once, so in 'a'';b' the ";" is
            // still read as quoted.
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"')
        {
            quote = c;
            current += c;
        }
        else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-')
        {
            // Stops at the line break, which the loop's own ++i then skips. The appended one takes
            // its place, so that the words before and after the comment do not run together.
            while (i < script.size() && script[i] != '\n')
                ++i;
            current += '\n';
        }
        else if (c == ';')
        {
            // "A; ;B" gives "A" and "B": the blank piece between the separators is dropped.
            if (!current.trimmed().isEmpty())
                statements.push_back(current.trimmed());
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    // The last statement needs no closing ";".
    if (!current.trimmed().isEmpty())
        statements.push_back(current.trimmed());
    return statements;
}

} // namespace vela::utils::db
