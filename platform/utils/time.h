#pragma once

#include <chrono>

namespace vela::utils {

/** The current UTC time (wall clock). */
std::chrono::system_clock::time_point utcTime();

/** The monotonic clock, for measuring intervals. */
std::chrono::steady_clock::time_point monotonicTime();

} // namespace vela::utils
