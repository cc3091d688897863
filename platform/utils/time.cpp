/*
 * Reads the standard system and steady clocks directly, with no state of its own.
 */
#include "platform/utils/time.h"

namespace vela::utils {

std::chrono::system_clock::time_point utcTime()
{
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point monotonicTime()
{
    return std::chrono::steady_clock::now();
}

} // namespace vela::utils
