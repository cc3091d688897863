/*
 * Gives a DBResult its enumerator's name as text.
 */
#include "platform/utils/db/db_result.h"

namespace vela::utils::db {

QString toString(DBResult result)
{
    switch (result)
    {
        case DBResult::success:
            return QStringLiteral("success");
        case DBResult::statementError:
            return QStringLiteral("statementError");
        case DBResult::ioError:
            return QStringLiteral("ioError");
        case DBResult::cancelled:
            return QStringLiteral("cancelled");
    }
    // Reached only by a number outside the enum: a value of 7 cast to DBResult gives "unknown(7)".
    return QStringLiteral("unknown(%1)").arg(static_cast<int>(result));
}

} // namespace vela::utils::db
