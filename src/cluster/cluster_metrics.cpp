/*
 * Sorts store round-trip times into histogram buckets and keeps the latest one.
 */
#include "cluster_metrics.h"

namespace vela::hpm::cluster {

void ClusterMetrics::recordRoundTrip(std::chrono::microseconds roundTrip)
{
    const std::int64_t us = roundTrip.count();
    m_lastRoundTripUs.set(us);
    std::size_t bucket = 0;
    // Bounds are inclusive: 250 lands in bucket 0, 251 in bucket 1, anything above 1000000 in
    // bucket 10.
    while (bucket < kRoundTripBoundsUs.size() && us > kRoundTripBoundsUs[bucket])
        ++bucket;
    m_roundTrips.add(bucket);
}

} // namespace vela::hpm::cluster
