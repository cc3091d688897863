#pragma once

#include <QtCore/QString>

namespace vela::utils::db {

/** Outcome of one piece of database work. */
enum class DBResult: int
{
    /** The work was done. */
    success = 0,
    /** A statement could not be prepared (bad SQL, missing table). */
    statementError = 1,
    /** A statement could not be executed, or the database could not be reached. */
    ioError = 2,
    /** The work was not run: the executor had stopped, or was never started. */
    cancelled = 3,
};

/** "success", "statementError", "ioError" or "cancelled". */
QString toString(DBResult result);

} // namespace vela::utils::db
