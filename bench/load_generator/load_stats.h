#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vela::bench {

/** Counters and latencies of one client thread; merged at the end. */
struct LoadStats
{
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t lost = 0; //< not answered within the time-out
    std::uint64_t inFlight = 0; //< still outstanding when the run ended (not counted as lost)
    std::vector<std::uint32_t> latenciesUs; //< one per answer

    void merge(LoadStats&& other);

    /** Thread `index`'s share of `total` split over `threads` (the first ones take the remainder). */
    static std::size_t share(std::size_t total, std::size_t threads, std::size_t index);

    /** Runs `runThread(index)` on `threads` threads at once and merges what they return. */
    static LoadStats runOnThreads(std::size_t threads, const std::function<LoadStats(std::size_t)>& runThread);

    /** "udp: sent=.. answered=.. lost=.. (0.00%) in_flight=.. answered/s=.. p50=..us p99=..us p99.9=..us time=..s". */
    std::string summary(const std::string& mode, std::chrono::duration<double> elapsed);
};

} // namespace vela::bench
