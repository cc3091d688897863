#pragma once

namespace vela::utils {

/** Something that can be asked to stop; the request returns at once and may come from any thread. */
class KwStoppable
{
public:
    virtual ~KwStoppable() = default;
    virtual void pleaseStop() = 0;
};

} // namespace vela::utils

// The platform names it in the global scope.
using KwStoppable = vela::utils::KwStoppable;
