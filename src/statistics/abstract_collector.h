#pragma once

#include "src/statistics/connection_statistics_info.h"

namespace vela::hpm::stats {

/** Takes connect session records for storage. */
class AbstractCollector
{
public:
    virtual ~AbstractCollector() = default;

    /** Queues the record for storage and returns at once. Callable from any thread. */
    virtual void saveConnectSessionStatistics(ConnectSession data) = 0;
};

} // namespace vela::hpm::stats
