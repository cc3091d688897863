/*
 * Carries a connection and its driver type to database work; it keeps only the pointer and does
 * not close the connection.
 */
#include "platform/utils/db/query_context.h"

namespace vela::utils::db {

QueryContext::QueryContext(QSqlDatabase* connection, RdbmsDriverType driverType):
    m_connection(connection),
    m_driverType(driverType)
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

} // namespace vela::utils::db
