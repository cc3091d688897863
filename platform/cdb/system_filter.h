#pragma once

#include <boost/optional.hpp>

namespace vela::cdb::api {

/** Which systems a list request returns. A filter with no field set returns every system. */
class SystemFilter
{
public:
    /**
     * Only the systems whose mediatorEnabled flag has this value. Sent to the service as the query
     * parameter "mediatorEnabled=true|false" and applied again to the answer.
     */
    boost::optional<bool> mediatorEnabled;

    bool isEmpty() const { return !mediatorEnabled; }
    bool matches(bool systemMediatorEnabled) const
    {
        return !mediatorEnabled || *mediatorEnabled == systemMediatorEnabled;
    }
};

} // namespace vela::cdb::api
