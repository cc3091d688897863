#pragma once

#include <memory>

#include "platform/utils/move_only_func.h"
#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats::dao {

/**
 * Creates the data object of each collector: the SQL one, unless a factory function has been
 * installed (tests install an in-memory one). Install before the StatsManager is created; a
 * collector keeps the object it got.
 */
class DataObjectFactory
{
public:
    using FactoryFunc = vela::utils::MoveOnlyFunc<std::unique_ptr<AbstractDataObject>()>;

    /**
     * Replaces the process-wide factory function; an empty one restores the default. Returns the
     * function installed before, so that a test can put it back.
     */
    static FactoryFunc setFactoryFunc(FactoryFunc func);

    /** What the installed function returns, or a new rdb::DataObject. */
    static std::unique_ptr<AbstractDataObject> create();
};

} // namespace vela::hpm::stats::dao
