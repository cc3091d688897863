// The statistics writer under N sessions at once (the argument), each handing over its next
// record once the previous one is committed. Reports rows committed per second, rows per
// transaction and the time from hand-over to commit (p50, p99), on SQLite (a file in a temporary
// folder) and, when VELA_BENCH_PG_HOST (and _PORT, _USER, _PASSWORD, _DB) names a server, on
// PostgreSQL.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/percentile.h"

#include <QtCore/QTemporaryDir>

#include "platform/utils/log/log.h"
#include "src/process/settings.h"
#include "src/statistics/stats_manager.h"
#include "tests/src/support/test_helpers.h"

namespace vela::hpm::bench {
namespace {

// Treats a variable that is set but empty like an unset one: both give the fallback.
std::string env(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Builds a session row that differs by its id and times only. The 3 ms length is written into the
// row, not waited for.
stats::ConnectSession record(std::uint64_t number)
{
    stats::ConnectSession session;
    session.startTime = std::chrono::system_clock::now();
    session.endTime = session.startTime + std::chrono::milliseconds(3);
    session.sessionId = "bench-" + QByteArray::number(static_cast<qulonglong>(number));
    session.originatingHostEndpoint = "198.51.100.7:50000";
    session.originatingHostName = "bench-client";
    session.destinationHostEndpoint = "192.0.2.1:7003";
    session.destinationHostName = "srv.sys";
    return session;
}

using vela::bench::percentile;

/**
 * `concurrency` sessions, each handing over its next record once the previous one is committed
 * (as a client reports its next session once its result is answered), until `perSession` records
 * each; reports rows per second and the time from hand-over to commit.
 */
class Load
{
public:
    // Starts the load itself: one submit per session. Callbacks may run before the constructor
    // returns, so the members must be initialized and the latencies reserved before the first
    // submit. perSession must be at least 1, or the end test in submit never matches.
    Load(stats::Collector* collector, int concurrency, int perSession):
        m_collector(collector), m_perSession(perSession), m_remaining(concurrency)
    {
        m_latencies.reserve(static_cast<std::size_t>(concurrency) * static_cast<std::size_t>(perSession));
        for (int i = 0; i < concurrency; ++i)
            submit(0);
    }

    // Blocks until the last session has finished. Call it before latencies(), failed() or
    // destruction, because callbacks use this object until then.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [this]() { return m_remaining == 0; });
    }

    // Read without the lock, which is sound only after wait() has returned.
    std::vector<double>& latencies() { return m_latencies; }
    std::int64_t failed() const { return m_failed; }

private:
    // Hands over one record; `done` is how many this session has finished before it. The callback
    // submits the next, so a session never has two records outstanding. With perSession 50, `done`
    // runs from 0 to 49 and the callback for 49 ends the session.
    void submit(int done)
    {
        const auto started = std::chrono::steady_clock::now();
        m_collector->saveConnectSessionStatistics(record(++m_counter),
            [this, started, done](stats::SaveOutcome outcome)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_latencies.push_back(std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - started).count());
                    // A record that was not stored still counts towards perSession and still gives
                    // a latency sample, so failures cannot keep wait() from returning.
                    if (outcome != stats::SaveOutcome::stored)
                        ++m_failed;
                    if (done + 1 == m_perSession)
                    {
                        // Notified under the lock: otherwise wait() could return and the Load be
                        // destroyed before notify_all is reached.
                        if (--m_remaining == 0)
                            m_finished.notify_all();
                        return;
                    }
                }
                // Outside the lock's scope, because a callback run directly from the save call
                // would lock m_mutex again and deadlock.
                submit(done + 1);
            });
    }

    stats::Collector* const m_collector;
    const int m_perSession;
    // Atomic because submit increments it without holding m_mutex, from the constructor and from
    // callbacks.
    std::atomic<std::uint64_t> m_counter{0};
    std::mutex m_mutex;
    std::condition_variable m_finished;
    // Sessions still running, not records; guarded by m_mutex.
    int m_remaining;
    std::vector<double> m_latencies;
    std::int64_t m_failed = 0;
};

void run(benchmark::State& state, const conf::Settings& settings)
{
    const int concurrency = static_cast<int>(state.range(0));
    // Keeps the work per iteration about equal: 16 sessions write 3125 records each, 1000 write
    // 50. The division rounds down, so 256 write 195 each, 49920 in all.
    const int perSession = 50000 / concurrency;
    // Created outside the loop, so that its setup is not timed and its counters add up over all
    // iterations.
    stats::StatsManager manager(settings);
    std::vector<double> latencies;
    std::int64_t failed = 0;
    std::uint64_t rows = 0;
    for (auto _: state)
    {
        Load load(&manager.collector(), concurrency, perSession);
        load.wait();
        latencies.insert(latencies.end(), load.latencies().begin(), load.latencies().end());
        failed += load.failed();
        rows += static_cast<std::uint64_t>(concurrency) * static_cast<std::uint64_t>(perSession);
    }
    const auto counters = manager.collector().counters();
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    // Shows how well records are grouped: 50000 stored in 100 transactions give 500. Zero
    // transactions give 0 instead of a division by zero.
    state.counters["rows_per_tx"] = counters.transactions
        ? static_cast<double>(counters.stored) / static_cast<double>(counters.transactions) : 0;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["commit_p50_us"] = percentile(&latencies, 0.50);
    state.counters["commit_p99_us"] = percentile(&latencies, 0.99);
}

void BM_StatisticsSqlite(benchmark::State& state)
{
    // Outlives the manager, which run() destroys before it returns, so the folder is removed only
    // after the writer is gone.
    QTemporaryDir dir;
    const auto settings = test::makeSettings({"-general/dataDir", dir.path().toStdString()});
    run(state, *settings);
}
// The iteration count is fixed because one iteration already writes about 50000 rows. Real time is
// needed, as the benchmark thread sleeps in wait().
BENCHMARK(BM_StatisticsSqlite)->Arg(16)->Arg(256)->Arg(1000)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StatisticsPostgresql(benchmark::State& state)
{
    const std::string host = env("VELA_BENCH_PG_HOST", "");
    // Without a host the benchmark is marked as skipped and the others still run.
    if (host.empty())
    {
        state.SkipWithError("set VELA_BENCH_PG_HOST (and _PORT, _USER, _PASSWORD, _DB) to run on PostgreSQL");
        return;
    }
    QTemporaryDir dir;
    const auto settings = test::makeSettings({"-general/dataDir", dir.path().toStdString(),
        "-db/driverName", "QPSQL", "-db/hostName", host, "-db/port", env("VELA_BENCH_PG_PORT", "5432"),
        "-db/userName", env("VELA_BENCH_PG_USER", "vela_test"),
        "-db/password", env("VELA_BENCH_PG_PASSWORD", "vela_test_password"),
        "-db/name", env("VELA_BENCH_PG_DB", "vela_test")});
    run(state, *settings);
}
BENCHMARK(BM_StatisticsPostgresql)->Arg(16)->Arg(256)->Arg(1000)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vela::hpm::bench

int main(int argc, char** argv)
{
    vela::utils::log::setMaxLevel(vela::utils::log::Level::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
