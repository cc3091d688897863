/*
 * Hands a piece of database work borrowed pointers to its worker's connection and kept statements;
 * they are neither checked for null nor released here, so both must outlive the context.
 */
#include "platform/utils/db/query_context.h"

namespace vela::utils::db {

QueryContext::QueryContext(
    QSqlDatabase* connection, RdbmsDriverType driverType, SqliteStatements* sqliteStatements)
    :
    m_connection(connection),
    m_driverType(driverType),
    m_sqliteStatements(sqliteStatements)
{
}

QSqlDatabase* QueryContext::connection() const
{
    return m_connection;
}

RdbmsDriverType QueryContext::driverType() const
{
    return m_driverType;
}

SqliteStatements* QueryContext::sqliteStatements() const
{
    return m_sqliteStatements;
}

} // namespace vela::utils::db
