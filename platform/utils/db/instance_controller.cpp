/*
 * Joins one query executor and the structure updater that works through it. initialize() starts
 * the executor first, because the updates run on it, so update scripts must be added before that
 * call.
 */
#include "platform/utils/db/instance_controller.h"

#include "platform/utils/log/log.h"

namespace vela::utils::db {

InstanceController::InstanceController(const ConnectionOptions& options):
    m_queryExecutor(options),
    m_dbStructureUpdater(&m_queryExecutor)
{
}

// Stops the executor while both members still exist; the updater, declared later, is destroyed
// first.
InstanceController::~InstanceController()
{
    m_queryExecutor.pleaseStopSync();
}

bool InstanceController::initialize()
{
    if (!m_queryExecutor.start())
    {
        VELA_ERROR(this, "Could not connect to %1", m_queryExecutor.connectionOptions().toString());
        return false;
    }

    if (!m_dbStructureUpdater.updateStructSync())
    {
        VELA_ERROR(this, "Could not update the structure of %1",
            m_queryExecutor.connectionOptions().toString());
        // The executor is already running here, so a failed update has to stop it. The destructor
        // will call pleaseStopSync() again.
        m_queryExecutor.pleaseStopSync();
        return false;
    }
    return true;
}

DbStructureUpdater& InstanceController::dbStructureUpdater()
{
    return m_dbStructureUpdater;
}

AsyncSqlQueryExecutor& InstanceController::queryExecutor()
{
    return m_queryExecutor;
}

const AsyncSqlQueryExecutor& InstanceController::queryExecutor() const
{
    return m_queryExecutor;
}

const ConnectionOptions& InstanceController::connectionOptions() const
{
    return m_queryExecutor.connectionOptions();
}

} // namespace vela::utils::db
