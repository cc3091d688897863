#pragma once

#include <QtSql/QSqlDatabase>

#include "platform/utils/db/connection_options.h"

namespace vela::utils::db {

class SqliteStatements;

/**
 * What a piece of database work is given: the connection of the executor thread that runs it.
 * The connection belongs to that thread; it must not be kept or used elsewhere.
 */
class QueryContext
{
public:
    QueryContext(QSqlDatabase* connection, RdbmsDriverType driverType,
        SqliteStatements* sqliteStatements = nullptr);

    /** The open connection of the running thread. Inside an update, a transaction is open on it. */
    QSqlDatabase* connection() const;

    RdbmsDriverType driverType() const;

    /** The connection's kept SQLite statements (same thread, same rules); null when none are kept. */
    SqliteStatements* sqliteStatements() const;

private:
    /** The worker thread's connection, owned by the worker. */
    QSqlDatabase* m_connection;
    /** Driver of the connection, for driver-specific SQL. */
    RdbmsDriverType m_driverType;
    SqliteStatements* m_sqliteStatements; //< the worker's
};

} // namespace vela::utils::db
