#pragma once

#include <utility>
#include <vector>

#include <QtCore/QByteArray>

struct sqlite3;
struct sqlite3_stmt;

namespace vela::utils::db {

/**
 * The prepared statements of one SQLite connection, kept from one work to the next: a statement
 * run for every transaction (the statistics writer's insert, BEGIN, COMMIT) is parsed once, not
 * each time. Owned by the connection's worker thread and used there only.
 *
 * SQLite does not close a connection that still has statements, so the owner calls clear()
 * before it closes the connection. A statement asked for on another connection than the kept
 * ones' (the connection was reopened) finalizes those first.
 */
class SqliteStatements
{
public:
    SqliteStatements() = default;
    ~SqliteStatements();
    SqliteStatements(const SqliteStatements&) = delete;
    SqliteStatements& operator=(const SqliteStatements&) = delete;

    /**
     * The statement of `sql` on `database`, reset and with its bindings cleared, prepared on
     * first use; null when it does not prepare (sqlite3_errmsg() says why).
     */
    sqlite3_stmt* get(sqlite3* database, const QByteArray& sql);

    /** Finalizes every kept statement. */
    void clear();

private:
    sqlite3* m_database = nullptr; //< the connection of the kept statements
    std::vector<std::pair<QByteArray, sqlite3_stmt*>> m_statements; //< by their text; a few
};

} // namespace vela::utils::db
