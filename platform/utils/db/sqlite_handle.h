#pragma once

class QSqlDatabase;
struct sqlite3;

namespace vela::utils::db {

/** The open SQLite connection's own handle, for SQLite's own interface; null for any other driver. */
sqlite3* sqliteHandleOf(QSqlDatabase* connection);

} // namespace vela::utils::db
