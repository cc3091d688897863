// The listening peer pool alone, without sockets: one process holds far more registered servers
// than it could hold connections. Registers VELA_BENCH_REGISTRY_SERVERS servers (default one
// million, ten per system) on connections that only keep their close handler, then measures:
// - memory per entry (heap in use and resident memory, the connections' own share taken out);
// - registration of a new server, and a bind again on the same connection;
// - look-ups by host name (as resolvePeer and connect do) and by system (resolveDomain), from 1 to
//   8 threads at once;
// - look-ups by host name while another thread builds the report over a pool of 19,500 servers in
//   a loop: their p99 and p99.9;
// - the report over 19,500 servers itself.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/percentile.h"

#include "platform/stun/abstract_server_connection.h"
#include "platform/utils/log/log.h"
#include "src/registry/listening_peer_pool.h"

namespace vela::hpm::bench {
namespace {

/** A registered server's connection as far as the pool sees it: an address and its close handlers. */
class QuietConnection: public vela::stun::AbstractServerConnection
{
public:
    explicit QuietConnection(SocketAddress source): m_source(std::move(source)) {}

    void sendMessage(vela::stun::Message, std::function<void(SystemError::ErrorCode)>) override {}
    vela::network::TransportProtocol transportProtocol() const override
    {
        return vela::network::TransportProtocol::tcp;
    }
    SocketAddress getSourceAddress() const override { return m_source; }
    void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> handler) override
    {
        m_closeHandlers.push_back(std::move(handler));
    }
    vela::network::aio::AbstractAioThread* getAioThread() const override { return nullptr; }

private:
    SocketAddress m_source;
    std::vector<vela::utils::MoveOnlyFunc<void()>> m_closeHandlers;
};

constexpr int kServersPerSystem = 10;
constexpr std::size_t kReportServers = 19500;

std::size_t serverCount()
{
    const char* value = std::getenv("VELA_BENCH_REGISTRY_SERVERS");
    const long long count = value ? std::atoll(value) : 1000000;
    return count > 0 ? static_cast<std::size_t>(count) : 1000000;
}

MediaserverData keyOf(std::size_t index)
{
    // Ids shaped like the real ones: a UUID-sized system id and a UUID-sized server id.
    char systemId[64];
    char serverId[64];
    std::snprintf(systemId, sizeof(systemId), "%08zx-5b2c-4c1e-9a77-%012zx",
        index / kServersPerSystem, index / kServersPerSystem * 7919);
    std::snprintf(serverId, sizeof(serverId), "%08zx-0d3e-4f7a-8b21-%012zx", index, index * 104729);
    return MediaserverData(QByteArray(systemId), QByteArray(serverId));
}

std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

/** A pool filled with `count` listening servers, with the figures of filling it. */
struct FilledPool
{
    std::unique_ptr<ListeningPeerPool> pool = std::make_unique<ListeningPeerPool>();
    std::vector<std::shared_ptr<QuietConnection>> connections;
    std::vector<MediaserverData> keys;
    std::vector<QByteArray> hostNames;
    double heapPerEntry = 0; //< bytes of heap the pool took per entry
    double residentPerEntry = 0; //< resident bytes the pool took per entry
    double registrationsPerSecond = 0; //< while filling, one thread

    explicit FilledPool(std::size_t count)
    {
        connections.reserve(count);
        keys.reserve(count);
        hostNames.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            connections.push_back(std::make_shared<QuietConnection>(SocketAddress(
                QStringLiteral("10.%1.%2.%3:%4").arg((i >> 16) & 255).arg((i >> 8) & 255).arg(i & 255)
                    .arg(40000 + i % 20000))));
            keys.push_back(keyOf(i));
            hostNames.push_back(keys.back().hostName());
        }
        malloc_trim(0);

        // Only the pool allocates between the two readings.
        const std::size_t heapBefore = heapInUse();
        const std::size_t residentBefore = residentBytes();
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
        {
            auto locker = pool->insertAndLockPeerData(connections[i], keys[i]);
            locker.value().isListening = true;
            locker.value().connectionMethods = 1;
            locker.value().endpoints = {SocketAddress(QStringLiteral("198.51.100.7:%1").arg(7000 + i % 1000))};
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        heapPerEntry = static_cast<double>(heapInUse() - heapBefore) / static_cast<double>(count);
        residentPerEntry = static_cast<double>(residentBytes() - residentBefore) / static_cast<double>(count);
        registrationsPerSecond = static_cast<double>(count) / seconds;
    }
};

FilledPool* largePool = nullptr;
FilledPool* reportPool = nullptr;

void BM_Fill(benchmark::State& state)
{
    for (auto _: state)
        benchmark::DoNotOptimize(largePool);
    state.counters["servers"] = static_cast<double>(largePool->keys.size());
    state.counters["heap_bytes_per_entry"] = largePool->heapPerEntry;
    state.counters["rss_bytes_per_entry"] = largePool->residentPerEntry;
    state.counters["registrations_per_s"] = largePool->registrationsPerSecond;
}
BENCHMARK(BM_Fill)->Iterations(1);

/** A server binds again on its connection: the entry is found and rewritten. */
void BM_BindAgain(benchmark::State& state)
{
    std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 1);
    const std::size_t count = largePool->keys.size();
    for (auto _: state)
    {
        const std::size_t i = random() % count;
        auto locker = largePool->pool->insertAndLockPeerData(largePool->connections[i], largePool->keys[i]);
        locker.value().endpoints = {SocketAddress("198.51.100.7:7001")};
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindAgain)->ThreadRange(1, 8)->UseRealTime();

/** A server that registers for the first time, and its connection closing again. */
void BM_RegisterAndLeave(benchmark::State& state)
{
    std::vector<std::shared_ptr<QuietConnection>> connections;
    std::size_t next = 0;
    for (auto _: state)
    {
        auto connection = std::make_shared<QuietConnection>(SocketAddress("10.200.0.1:40000"));
        const MediaserverData key = keyOf(largePool->keys.size() + 1000000 * (state.thread_index() + 1) + next++);
        largePool->pool->insertAndLockPeerData(connection, key).value().isListening = true;
        connections.push_back(std::move(connection));
    }
    state.SetItemsProcessed(state.iterations());
    // The entries stay; the pool is not measured again for memory.
}
BENCHMARK(BM_RegisterAndLeave)->ThreadRange(1, 8)->UseRealTime();

void BM_ResolvePeer(benchmark::State& state)
{
    std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 11);
    const std::size_t count = largePool->keys.size();
    std::size_t found = 0;
    for (auto _: state)
    {
        const auto locker = largePool->pool->findAndLockPeerDataByHostName(largePool->hostNames[random() % count]);
        found += locker && locker->value().isListening;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolvePeer)->ThreadRange(1, 8)->UseRealTime();

void BM_ResolveDomain(benchmark::State& state)
{
    std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 21);
    const std::size_t count = largePool->keys.size();
    std::size_t found = 0;
    for (auto _: state)
        found += largePool->pool->findPeersBySystemId(largePool->keys[random() % count].systemId).size();
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveDomain)->ThreadRange(1, 8)->UseRealTime();

void BM_Report(benchmark::State& state)
{
    std::size_t systems = 0;
    for (auto _: state)
        systems += reportPool->pool->getListeningPeers().systems.size();
    benchmark::DoNotOptimize(systems);
    state.counters["servers"] = static_cast<double>(reportPool->keys.size());
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->UseRealTime();

/** Look-ups on the report's pool while one more thread builds the report in a loop. */
void BM_ResolvePeerWhileReporting(benchmark::State& state)
{
    static std::atomic<bool> reporting{false};
    static std::thread reporter;
    static std::atomic<std::uint64_t> reports{0};
    if (state.thread_index() == 0)
    {
        reports = 0;
        reporting = true;
        reporter = std::thread(
            []()
            {
                while (reporting)
                {
                    benchmark::DoNotOptimize(reportPool->pool->getListeningPeers());
                    ++reports;
                }
            });
    }

    std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 31);
    const std::size_t count = reportPool->keys.size();
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _: state)
    {
        const auto started = std::chrono::steady_clock::now();
        const auto locker = reportPool->pool->findAndLockPeerDataByHostName(reportPool->hostNames[random() % count]);
        benchmark::DoNotOptimize(locker);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["p99_us"] = benchmark::Counter(vela::bench::percentile(&latencies, 0.99), benchmark::Counter::kAvgThreads);
    state.counters["p999_us"] = benchmark::Counter(vela::bench::percentile(&latencies, 0.999), benchmark::Counter::kAvgThreads);
    state.counters["max_us"] = benchmark::Counter(vela::bench::percentile(&latencies, 1.0), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
    {
        reporting = false;
        reporter.join();
        state.counters["reports"] = static_cast<double>(reports.load());
    }
}
BENCHMARK(BM_ResolvePeerWhileReporting)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

} // namespace
} // namespace vela::hpm::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Registrations log nothing below warning.
    vela::utils::log::setMaxLevel(vela::utils::log::Level::warning);

    // The small pool first, so that the large one's figures are not taken on a fragmented heap.
    vela::hpm::bench::FilledPool report(vela::hpm::bench::kReportServers);
    vela::hpm::bench::reportPool = &report;
    vela::hpm::bench::FilledPool large(vela::hpm::bench::serverCount());
    vela::hpm::bench::largePool = &large;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
