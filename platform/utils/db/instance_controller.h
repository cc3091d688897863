#pragma once

#include "platform/utils/db/async_sql_query_executor.h"
#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/db_structure_updater.h"

namespace vela::utils::db {

/**
 * One database as the service uses it: the query executor with its connections, and the
 * structure updater. Typical use:
 *
 *   InstanceController controller(options);
 *   controller.dbStructureUpdater().addUpdateScript(kCreateSomeTable);
 *   if (!controller.initialize())
 *       throw std::runtime_error("...");
 *   controller.queryExecutor().executeUpdate(...);
 *
 * For SQLite, a relative database name is a file in options.dataDirectory, which initialize()
 * creates when missing. Destruction stops the executor after it has run the queued work.
 */
class InstanceController
{
public:
    explicit InstanceController(const ConnectionOptions& options);
    virtual ~InstanceController();

    InstanceController(const InstanceController&) = delete;
    InstanceController& operator=(const InstanceController&) = delete;

    /**
     * Opens the connections and applies the structure updates the database has not had yet.
     * False when either fails; the reason is logged (never with the password).
     */
    bool initialize();

    DbStructureUpdater& dbStructureUpdater();

    AsyncSqlQueryExecutor& queryExecutor();
    const AsyncSqlQueryExecutor& queryExecutor() const;

    const ConnectionOptions& connectionOptions() const;

private:
    /** Runs all database work; stopped and destroyed last. */
    AsyncSqlQueryExecutor m_queryExecutor;
    /** The structure update scripts, applied by initialize(). */
    DbStructureUpdater m_dbStructureUpdater;
};

} // namespace vela::utils::db
