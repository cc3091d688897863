#pragma once

#include <QtSql/QSqlDatabase>

#include "platform/utils/db/connection_options.h"

namespace vela::utils::db {

/**
 * What a piece of database work is given: the connection of the executor thread that runs it.
 * The connection belongs to that thread; it must not be kept or used elsewhere.
 */
class QueryContext
{
public:
    QueryContext(QSqlDatabase* connection, RdbmsDriverType driverType);

    /** The open connection of the running thread. Inside an update, a transaction is open on it. */
    QSqlDatabase* connection() const;

    RdbmsDriverType driverType() const;

private:
    /** The worker thread's connection, owned by the worker. */
    QSqlDatabase* m_connection;
    /** Driver of the connection, for driver-specific SQL. */
    RdbmsDriverType m_driverType;
};

} // namespace vela::utils::db
