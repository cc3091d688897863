/*
 * Creates data objects through a replaceable process-wide function, falling back to the SQL one
 * when none is installed or the installed one returns null.
 */
#include "src/statistics/dao/data_object_factory.h"

#include <mutex>
#include <utility>

#include "src/statistics/dao/rdb/rdb_data_object.h"

namespace vela::hpm::stats::dao {

namespace {

struct FactoryState
{
    /** Guards customFactoryFunc. */
    std::mutex mutex;
    /** The installed function; empty by default. */
    DataObjectFactory::FactoryFunc customFactoryFunc;
};

// The local static is constructed on first use, so the state is ready even for a call made during
// static initialization.
FactoryState& factoryState()
{
    static FactoryState state;
    return state;
}

} // namespace

DataObjectFactory::FactoryFunc DataObjectFactory::setFactoryFunc(FactoryFunc func)
{
    auto& state = factoryState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::exchange(state.customFactoryFunc, std::move(func));
}

std::unique_ptr<AbstractDataObject> DataObjectFactory::create()
{
    auto& state = factoryState();
    {
        // Held while the installed function runs, so that function must not call create() or
        // setFactoryFunc(): the mutex is not recursive.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.customFactoryFunc)
        {
            if (auto dataObject = state.customFactoryFunc())
                return dataObject;
        }
    }
    return std::make_unique<rdb::DataObject>();
}

} // namespace vela::hpm::stats::dao
