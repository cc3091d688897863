#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/utils/metrics/metrics.h"

namespace vela::hpm::cluster {

enum class ClusterCounter
{
    forwardedMessages, //< bus messages handed to Redis and delivered to a subscriber
    forwardingFailures, //< bus messages that reached no instance (refused, lost, no subscriber)
    lookUpsWhileUnreachable, //< look-ups answered "not found" because Redis could not be asked
    refusedOperations, //< store or bus operations refused: too many pending
    malformedMessages, //< received bus messages refused by the checks
    republishedRegistrations, //< registrations written again after a (re)connection
    storeConnections, //< successful connections to Redis (the first and every reconnection)
    unansweredPublishes, //< binds, listens and clientBinds answered before the store answered their publish
    unwrittenClientBinds, //< local client binds the store did not take (written again after reconnection)
    announcedRemoteClientBinds, //< client binds of other instances announced to this instance's servers
    refusedRemoteClientBinds, //< client binds of other instances not kept: cluster/maxRemoteClientBinds
    count,
};

/**
 * The counters of the cluster layer and the store's round-trip time (the last one and a
 * histogram with fixed bucket bounds). Every member may be updated from any thread.
 */
class ClusterMetrics
{
public:
    /** Upper bounds of the round-trip buckets, in microseconds; one more bucket above the last. */
    static constexpr std::array<std::int64_t, 10> kRoundTripBoundsUs{
        250, 500, 1000, 2000, 5000, 10000, 25000, 50000, 100000, 1000000};

    void add(ClusterCounter counter, std::uint64_t amount = 1) { m_counters.addFor(counter, amount); }
    std::uint64_t value(ClusterCounter counter) const { return m_counters.valueFor(counter); }

    void recordRoundTrip(std::chrono::microseconds roundTrip);
    std::int64_t lastRoundTripUs() const { return m_lastRoundTripUs.value(); }
    /** Count of round trips in bucket `index` (0 .. kRoundTripBoundsUs.size()). */
    std::uint64_t roundTripBucket(std::size_t index) const { return m_roundTrips.value(index); }
    std::uint64_t roundTripCount() const { return m_roundTrips.total(); }

private:
    utils::metrics::CounterArray<static_cast<std::size_t>(ClusterCounter::count)> m_counters;
    utils::metrics::Gauge m_lastRoundTripUs;
    utils::metrics::CounterArray<kRoundTripBoundsUs.size() + 1> m_roundTrips;
};

} // namespace vela::hpm::cluster
