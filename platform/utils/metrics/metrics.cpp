/*
 * Deals shard numbers to threads in turn: the ninth thread to ask gets shard 0 again.
 */
#include "metrics.h"

namespace vela::utils::metrics {

std::size_t threadShard()
{
    static std::atomic<std::size_t> nextShard{0};
    thread_local const std::size_t shard =
        nextShard.fetch_add(1, std::memory_order_relaxed) % kShardCount;
    return shard;
}

} // namespace vela::utils::metrics
