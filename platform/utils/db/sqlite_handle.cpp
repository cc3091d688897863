/*
 * Gets SQLite's raw handle out of a Qt connection by way of the driver's untyped QVariant.
 */
#include "platform/utils/db/sqlite_handle.h"

#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

namespace vela::utils::db {

sqlite3* sqliteHandleOf(QSqlDatabase* connection)
{
    if (!connection->driver() || connection->driverName() != QLatin1String("QSQLITE"))
        return nullptr;
    const QVariant handle = connection->driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    // The variant's value is the pointer itself, so constData() gives the address of that pointer.
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace vela::utils::db
