#pragma once

#include "platform/utils/move_only_func.h"
#include "src/statistics/connection_statistics_info.h"

namespace vela::hpm::stats {

/** What became of a record handed to a collector. */
enum class SaveOutcome
{
    stored, //< committed to the database
    failed, //< the database refused it or could not be reached; the record is lost
    disabled, //< statistics are off: nothing is stored
};

/** Takes connect session records for storage. */
class AbstractCollector
{
public:
    /** Called once per record, on any thread, when its outcome is known. */
    using SaveHandler = vela::utils::MoveOnlyFunc<void(SaveOutcome)>;

    virtual ~AbstractCollector() = default;

    /**
     * Queues the record for storage and returns at once; `handler` (may be empty) is called once
     * the record is committed or has failed. Callable from any thread.
     */
    virtual void saveConnectSessionStatistics(ConnectSession data, SaveHandler handler = nullptr) = 0;
};

} // namespace vela::hpm::stats
