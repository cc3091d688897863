#pragma once

#include <type_traits>
#include <utility>

#include "platform/utils/system_error.h"

namespace vela::aio {

/**
 * Wraps a handler of a time-out's expiry only into a handler of the whole wait: `handler()` runs
 * when the wait ends with noError (the time-out expired); an interrupted wait ends there. An empty
 * handler (one that converts to false) is never called.
 */
template<typename ExpiryHandler>
auto expiryOnly(ExpiryHandler&& handler)
{
    return
        [handler = std::forward<ExpiryHandler>(handler)](SystemError::ErrorCode errorCode) mutable
        {
            if (errorCode != SystemError::noError)
                return;
            if constexpr (std::is_constructible_v<bool, const std::decay_t<ExpiryHandler>&>)
            {
                if (!static_cast<bool>(handler))
                    return;
            }
            handler();
        };
}

} // namespace vela::aio
