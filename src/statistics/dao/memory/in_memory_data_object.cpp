/*
 * Appends records to a mutex-guarded deque, ignoring the query context, so a record stays even if
 * the caller's transaction is rolled back.
 */
#include "src/statistics/dao/memory/in_memory_data_object.h"

namespace vela::hpm::stats::dao::memory {

using vela::utils::db::DBResult;

DBResult InMemoryDataObject::save(vela::utils::db::QueryContext* /*queryContext*/, ConnectSession connectionRecord)
{
    KwMutexLocker lock(&m_mutex);
    m_records.push_back(std::move(connectionRecord));
    return DBResult::success;
}

DBResult InMemoryDataObject::readAllRecords(
    vela::utils::db::QueryContext* /*queryContext*/,
    std::deque<ConnectSession>* records)
{
    KwMutexLocker lock(&m_mutex);
    *records = m_records;
    return DBResult::success;
}

const std::deque<ConnectSession>& InMemoryDataObject::records() const
{
    // Takes no lock, since one would end with this call while the reference lives on.
    return m_records;
}

std::deque<ConnectSession> InMemoryDataObject::recordsCopy() const
{
    KwMutexLocker lock(&m_mutex);
    // The copy is complete before the lock is released.
    return m_records;
}

} // namespace vela::hpm::stats::dao::memory
