/*
 * Finds a statement by comparing SQL texts one after another, and prepares and keeps a text not
 * yet seen. All kept statements belong to one connection at a time.
 */
#include "platform/utils/db/sqlite_statements.h"

#include <sqlite3.h>

namespace vela::utils::db {

SqliteStatements::~SqliteStatements()
{
    clear();
}

sqlite3_stmt* SqliteStatements::get(sqlite3* database, const QByteArray& sql)
{
    if (database != m_database)
    {
        clear();
        m_database = database;
    }
    for (const auto& [text, statement]: m_statements)
    {
        if (text == sql)
        {
            // Bindings survive a reset, so they are cleared separately; a parameter the caller
            // then leaves unbound reads as NULL.
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            return statement;
        }
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(database, sql.constData(), sql.size(), SQLITE_PREPARE_PERSISTENT,
            &statement, nullptr) != SQLITE_OK)
    {
        // `statement` is null after a failed prepare, and finalizing null does nothing.
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_statements.emplace_back(sql, statement);
    return statement;
}

void SqliteStatements::clear()
{
    for (const auto& entry: m_statements)
        sqlite3_finalize(entry.second);
    m_statements.clear();
    m_database = nullptr;
}

} // namespace vela::utils::db
