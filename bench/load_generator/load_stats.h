#pragma once

#include <chrono>
#include <cstdint>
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

    /** "udp: sent=.. answered=.. lost=.. (0.00%) in_flight=.. answered/s=.. p50=..us p99=..us p99.9=..us time=..s". */
    std::string summary(const std::string& mode, std::chrono::duration<double> elapsed);
};

} // namespace vela::bench
