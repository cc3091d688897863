#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vela::utils::metrics {

/** Counter shards: threads spread over them, so that I/O threads seldom share a cache line. */
inline constexpr std::size_t kShardCount = 8;
/** The size of a cache line on the machines the mediator runs on. */
inline constexpr std::size_t kCacheLineSize = 64;

/** The shard of the calling thread, fixed for its life (threads take the shards in turn). */
std::size_t threadShard();

/**
 * N monotonic counters, e.g. one per value of an enumeration. An increment is one relaxed atomic
 * add on the calling thread's shard: no lock, no allocation, and threads of other shards never
 * touch its cache lines. Reading sums the shards (any thread), so a value read while others count
 * is a value the counter had or is about to have, never a torn one.
 */
template<std::size_t N>
class CounterArray
{
public:
    static constexpr std::size_t kSize = N;

    CounterArray() = default;
    CounterArray(const CounterArray&) = delete;
    CounterArray& operator=(const CounterArray&) = delete;

    /** Adds `amount` to counter `index`; an index out of range counts nothing. */
    void add(std::size_t index, std::uint64_t amount = 1)
    {
        if (index >= N)
            return;
        m_shards[threadShard()].values[index].fetch_add(amount, std::memory_order_relaxed);
    }

    template<typename Enum>
    void addFor(Enum value, std::uint64_t amount = 1)
    {
        add(static_cast<std::size_t>(value), amount);
    }

    std::uint64_t value(std::size_t index) const
    {
        if (index >= N)
            return 0;
        std::uint64_t sum = 0;
        for (const Shard& shard: m_shards)
            sum += shard.values[index].load(std::memory_order_relaxed);
        return sum;
    }

    template<typename Enum>
    std::uint64_t valueFor(Enum value) const { return this->value(static_cast<std::size_t>(value)); }

    std::uint64_t total() const
    {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < N; ++i)
            sum += value(i);
        return sum;
    }

private:
    struct alignas(kCacheLineSize) Shard
    {
        std::array<std::atomic<std::uint64_t>, N> values{};
    };

    std::array<Shard, kShardCount> m_shards{};
};

/** One monotonic counter (see CounterArray). */
class Counter
{
public:
    void increment(std::uint64_t amount = 1) { m_value.add(0, amount); }
    Counter& operator++() { increment(); return *this; }
    std::uint64_t value() const { return m_value.value(0); }
    /** The value, for code written against std::atomic counters. */
    std::uint64_t load() const { return value(); }
    operator std::uint64_t() const { return value(); }

private:
    CounterArray<1> m_value;
};

/**
 * A value that goes up and down or is set (a level, a time). One relaxed atomic: gauges change on
 * state changes, not per packet.
 */
class Gauge
{
public:
    void set(std::int64_t value) { m_value.store(value, std::memory_order_relaxed); }
    void add(std::int64_t amount) { m_value.fetch_add(amount, std::memory_order_relaxed); }
    void subtract(std::int64_t amount) { m_value.fetch_sub(amount, std::memory_order_relaxed); }
    std::int64_t value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_value{0};
};

} // namespace vela::utils::metrics
