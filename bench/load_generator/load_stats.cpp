/*
 * Runs client threads, adds up what they counted and formats the result. Each thread fills its own
 * LoadStats, so the counters need no locks; they are merged only after all threads have been
 * joined. The summary then sorts the collected latencies to read percentiles from them.
 */
#include "load_stats.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vela::bench {

void LoadStats::merge(LoadStats&& other)
{
    sent += other.sent;
    answered += other.answered;
    lost += other.lost;
    inFlight += other.inFlight;
    latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
}

std::size_t LoadStats::share(std::size_t total, std::size_t threads, std::size_t index)
{
    // 10 over 4 threads gives 3, 3, 2, 2, so the shares add up to the total exactly.
    return total / threads + (index < total % threads ? 1 : 0);
}

LoadStats LoadStats::runOnThreads(
    std::size_t threads, const std::function<LoadStats(std::size_t)>& runThread)
{
    std::vector<std::thread> running;
    // Sized before the threads start, so each writes its own element and the vector never moves
    // under them.
    std::vector<LoadStats> results(threads);
    for (std::size_t t = 0; t < threads; ++t)
        running.emplace_back([&results, &runThread, t]() { results[t] = runThread(t); });
    for (auto& thread: running)
        thread.join();
    LoadStats total;
    for (auto& result: results)
        total.merge(std::move(result));
    return total;
}

std::string LoadStats::summary(const std::string& mode, std::chrono::duration<double> elapsed)
{
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto percentile =
        [this](double p) -> std::uint32_t
        {
            if (latenciesUs.empty())
                return 0;
            // With 200 latencies p50 reads index 100 and p99.9 index 199 (199.8 cut down). The min
            // keeps the index inside the vector.
            const std::size_t index = std::min(latenciesUs.size() - 1,
                static_cast<std::size_t>(p * static_cast<double>(latenciesUs.size())));
            return latenciesUs[index];
        };
    const double seconds = std::max(elapsed.count(), 1e-9);
    // Requests still open at the end are left out of the loss: 1000 sent, 200 in flight and 8 lost
    // is 8 of 800, or 1%.
    const std::uint64_t finished = sent - inFlight;
    const double lossPercent =
        finished ? 100.0 * static_cast<double>(lost) / static_cast<double>(finished) : 0.0;
    char line[512];
    std::snprintf(line, sizeof(line),
        "%s: sent=%llu answered=%llu lost=%llu (%.3f%%) in_flight=%llu answered/s=%.0f p50=%uus p99=%uus p99.9=%uus time=%.2fs",
        mode.c_str(), (unsigned long long) sent, (unsigned long long) answered,
        (unsigned long long) lost, lossPercent, (unsigned long long) inFlight, static_cast<double>(answered) / seconds,
        percentile(0.50), percentile(0.99), percentile(0.999), seconds);
    return line;
}

} // namespace vela::bench
