/*
 * Holds the settings of a growing retry delay as a plain value with defaults and comparison. It
 * computes no delays and checks no ranges; whoever runs the retries applies the numbers.
 */
#pragma once

#include <chrono>
#include <cstdint>

namespace vela::network {

/**
 * How a peer retries a failed attempt: up to `maxRetryCount` retries, the first after
 * `initialDelay`, each next delay multiplied by `delayMultiplier` and capped at `maxDelay`.
 */
struct RetryPolicy
{
    // The largest 32-bit value, reserved as a marker; this struct stores and compares it like any
    // other count.
    static constexpr std::uint32_t kInfiniteRetries = 0xFFFFFFFF;
    // With these defaults the seven delays are 500, 1000, 2000, 4000, 8000, 16000 and 32000 ms,
    // 63.5 seconds in total. The 60000 ms cap would first matter for an eighth retry, which would
    // otherwise wait 64000 ms.
    static constexpr std::uint32_t kDefaultMaxRetryCount = 7;
    static constexpr std::chrono::milliseconds kDefaultInitialDelay{500};
    static constexpr std::uint32_t kDefaultDelayMultiplier = 2;
    static constexpr std::chrono::milliseconds kDefaultMaxDelay{60000};

    std::uint32_t maxRetryCount = kDefaultMaxRetryCount;
    std::chrono::milliseconds initialDelay = kDefaultInitialDelay;
    std::uint32_t delayMultiplier = kDefaultDelayMultiplier;
    std::chrono::milliseconds maxDelay = kDefaultMaxDelay;

    RetryPolicy() = default;
    // Takes the values as given. A multiplier of 1 keeps the delay constant.
    RetryPolicy(
        std::uint32_t maxRetryCount,
        std::chrono::milliseconds initialDelay,
        std::uint32_t delayMultiplier,
        std::chrono::milliseconds maxDelay)
        :
        maxRetryCount(maxRetryCount), initialDelay(initialDelay),
        delayMultiplier(delayMultiplier), maxDelay(maxDelay)
    {
    }

    bool operator==(const RetryPolicy& other) const
    {
        return maxRetryCount == other.maxRetryCount && initialDelay == other.initialDelay
            && delayMultiplier == other.delayMultiplier && maxDelay == other.maxDelay;
    }
    bool operator!=(const RetryPolicy& other) const { return !(*this == other); }
};

} // namespace vela::network
