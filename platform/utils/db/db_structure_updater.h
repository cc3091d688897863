#pragma once

#include <map>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/db_result.h"
#include "platform/utils/db/query_context.h"

namespace vela::utils::db {

class AsyncSqlQueryExecutor;

/**
 * Brings a database to the current structure. The structure is a numbered list of update
 * scripts; the database remembers in the table "db_structure_version" (one row, column
 * "version") how many of them it has had. updateStructSync() applies, in order and in one
 * transaction where the driver has them, the scripts the database has not had yet, so every
 * script runs once per database however often the service restarts.
 *
 * Before a script runs, driver-specific tokens in it are replaced:
 *
 *   %bigint_primary_key_auto_increment%   SQLite: INTEGER PRIMARY KEY AUTOINCREMENT
 *                                         PostgreSQL: BIGSERIAL PRIMARY KEY
 *   %blob%                                SQLite: BLOB; PostgreSQL: BYTEA
 *
 * A script may hold several statements separated by ";".
 */
class DbStructureUpdater
{
public:
    static constexpr const char* kVersionTableName = "db_structure_version";

    explicit DbStructureUpdater(AsyncSqlQueryExecutor* executor);

    /** Appends a script run for every driver. */
    void addUpdateScript(QByteArray script);

    /**
     * Appends a script that differs per driver. A driver with no entry has nothing to do at this
     * step; the step still counts, so step numbers stay the same for every driver.
     */
    void addUpdateScript(std::map<RdbmsDriverType, QByteArray> scriptsByDriver);

    /** Number of scripts added. */
    int scriptCount() const;

    /** Applies the scripts the database has not had yet. False (logged) when one fails. */
    bool updateStructSync();

    /** The script with the driver's tokens replaced. */
    static QByteArray fixSqlForDriver(QByteArray script, RdbmsDriverType driverType);

    /**
     * The statements of a script: split at ";" outside quotes and comments, trimmed, empty ones
     * dropped.
     */
    static std::vector<QByteArray> splitStatements(const QByteArray& script);

private:
    DBResult update(QueryContext* context);
    DBResult readVersion(QueryContext* context, int* version);
    DBResult writeVersion(QueryContext* context, int version);
    DBResult applyScript(QueryContext* context, int index);

    /** Where the updates run; owned by the instance controller. */
    AsyncSqlQueryExecutor* const m_executor;
    /** Scripts in the order they were added; each maps a driver (unknown = any) to its text. */
    std::vector<std::map<RdbmsDriverType, QByteArray>> m_scripts;
};

} // namespace vela::utils::db
