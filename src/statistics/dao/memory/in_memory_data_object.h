#pragma once

#include <deque>

#include "platform/utils/mutex.h"
#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats::dao::memory {

/**
 * Keeps records in memory, in the order the saves ran. Tests install it through
 * DataObjectFactory. Saves may run on several executor threads at once; a mutex serializes them.
 */
class InMemoryDataObject: public AbstractDataObject
{
public:
    /** Appends a copy of the record; the context is not used. Returns success. */
    vela::utils::db::DBResult save(
        vela::utils::db::QueryContext* queryContext,
        ConnectSession connectionRecord) override;

    /** Replaces the contents of `records` with every stored record, oldest first. Returns success. */
    vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext,
        std::deque<ConnectSession>* records) override;

    /**
     * The stored records. The reference is only safe to read while no save runs (for example
     * after the collector has been destroyed); recordsCopy() can be called at any time.
     */
    const std::deque<ConnectSession>& records() const;

    std::deque<ConnectSession> recordsCopy() const;

private:
    /** Guards m_records. */
    mutable vela::utils::KwMutex m_mutex;
    /** Stored records in insertion order. */
    std::deque<ConnectSession> m_records;
};

} // namespace vela::hpm::stats::dao::memory
