// Complete mediated sessions on loopback, against the whole mediator run from exec(): servers
// registered over TCP ack every connectionRequested at once; clients over UDP send connect, wait
// for the answer and report the result. Reports sessions per second and the latency from the
// client's connect to its answer (p50, p99) and from its result to the answer, which comes once the
// statistics row is committed (result_p50, result_p99). VELA_BENCH_STATISTICS=off: no rows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/percentile.h"

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/utils/log/log.h"
#include "tests/functional/mediator_runner.h"
#include "tests/functional/stun_test_peers.h"

namespace vela::hpm::bench {
namespace {

using namespace vela::hpm::test;

constexpr int kServerCount = 8;

/** The mediator and its registered servers, shared by every benchmark. */
class Environment
{
public:
    // Brings up the mediator first, since the servers need its endpoint, then the servers, then
    // the responders. Returns false at the first failure. Responders start only when every server
    // is registered, so a failed start leaves no running thread behind.
    bool start()
    {
        std::vector<std::string> args{"-log/logLevel", "warning"};
        // VELA_BENCH_STATISTICS=off runs without statistics rows, to compare.
        const char* statistics = std::getenv("VELA_BENCH_STATISTICS");
        if (statistics && std::string(statistics) == "off")
        {
            args.push_back("-stats/enabled");
            args.push_back("false");
        }
        m_mediator = std::make_unique<MediatorRunner>(std::move(args));
        if (!m_mediator->start())
            return false;
        for (int i = 0; i < kServerCount; ++i)
        {
            // Server i registers as "srv" plus i in system "sys"; BM_MediatedSession builds the
            // same names as its destinations, so both sides must change together.
            auto server = std::make_unique<TcpStunPeer>();
            if (!server->connect(m_mediator->stunEndpoint())
                || !server->registerAndListen(
                    "sys", "srv" + QByteArray::number(i), {SocketAddress("192.0.2.1:7001")}))
            {
                return false;
            }
            m_servers.push_back(std::move(server));
        }
        // Each thread gets the raw pointer, which stays valid because the vector owns the peers
        // through unique_ptr and is not cleared until the threads are joined.
        for (auto& server: m_servers)
            m_responders.emplace_back([this, server = server.get()]() { respond(server); });
        return true;
    }

    // Needed after a successful start: destroying a thread that is still joinable would terminate
    // the process. The order matters too, as responders use the servers until they are joined.
    void stop()
    {
        m_stopping = true;
        for (auto& responder: m_responders)
            responder.join();
        m_servers.clear();
        m_mediator.reset();
    }

    SocketAddress stunEndpoint() const { return m_mediator->stunEndpoint(); }

private:
    // Body of a responder thread. The flag is read between calls, and the short timeout keeps that
    // check frequent.
    void respond(TcpStunPeer* server)
    {
        while (!m_stopping)
            server->acknowledgeNextIndication(std::chrono::milliseconds(100));
    }

    std::unique_ptr<MediatorRunner> m_mediator; //< the mediator under test
    std::vector<std::unique_ptr<TcpStunPeer>> m_servers; //< registered, listening
    std::vector<std::thread> m_responders; //< one per server, acking
    std::atomic<bool> m_stopping{false}; //< ends the responders
};

// Set by main before the benchmarks run; the benchmark threads only read it.
Environment* environment = nullptr;
// Shared by all threads and never reset, so that session ids stay unique across the 1, 4 and 16
// thread runs.
std::atomic<std::uint64_t> sessionCounter{0};

using vela::bench::percentile;

// Runs one session per iteration: a connect request, then a result report under the same session
// id. Each benchmark thread has its own client and latency vectors, so the measured path takes no
// lock of this function.
void BM_MediatedSession(benchmark::State& state)
{
    static std::mutex latenciesMutex;
    static std::vector<double> allLatencies;
    if (state.thread_index() == 0)
    {
        std::lock_guard<std::mutex> lock(latenciesMutex);
        allLatencies.clear();
    }

    UdpStunClient client;
    std::vector<double> latencies;
    // Reserved up front to keep reallocations out of the measured loop for the first 100000
    // sessions.
    latencies.reserve(100000);
    std::vector<double> resultLatencies;
    resultLatencies.reserve(100000);
    std::int64_t failures = 0;
    for (auto _: state)
    {
        const std::uint64_t number = ++sessionCounter;
        const QByteArray sessionId = "bench-" + QByteArray::number(static_cast<qulonglong>(number));

        api::ConnectRequest connect;
        // Spreads the sessions over the servers in turn: number 13 gives 13 % 8 = 5, hence
        // "srv5.sys".
        connect.destinationHostName = "srv" + QByteArray::number(static_cast<int>(number % kServerCount)) + ".sys";
        connect.originatingPeerId = "bench-client";
        connect.connectSessionId = sessionId;
        connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
        // Encoded before the clock starts, so the connect latency covers only the exchange.
        const auto connectMessage = connect.toMessage();

        const auto started = std::chrono::steady_clock::now();
        const auto answer = client.request(environment->stunEndpoint(), connectMessage, std::chrono::seconds(10));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // No answer within 10 seconds and an answer other than ok both count as one failure. The
        // session then has no latency sample and no result report.
        if (!answer || resultCodeOf(*answer) != api::ResultCode::ok)
        {
            ++failures;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(elapsed).count());

        // Reports success at once: no hole punching takes place here, only the mediator's part of
        // a session is exercised.
        api::ConnectionResultRequest result;
        result.connectSessionId = sessionId;
        result.resultCode = api::NatTraversalResultCode::ok;
        const auto reportStarted = std::chrono::steady_clock::now();
        const auto reported = client.request(environment->stunEndpoint(), result.toMessage(), std::chrono::seconds(10));
        // The answer comes once the row is committed.
        if (!reported || resultCodeOf(*reported) != api::ResultCode::ok)
            ++failures;
        else
            resultLatencies.push_back(std::chrono::duration<double, std::micro>(
                std::chrono::steady_clock::now() - reportStarted).count());
    }

    {
        std::lock_guard<std::mutex> lock(latenciesMutex);
        allLatencies.insert(allLatencies.end(), latencies.begin(), latencies.end());
    }
    state.SetItemsProcessed(state.iterations());
    // Counters are summed over the threads and kAvgThreads divides by their number: 8 failures
    // over 4 threads show as 2.
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
    // A rate without averaging, so the threads' sessions add up to the total throughput.
    state.counters["sessions_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Percentiles over this thread's sessions (each thread sees the same distribution).
    state.counters["p50_us"] = benchmark::Counter(percentile(&latencies, 0.50), benchmark::Counter::kAvgThreads);
    // Asking twice on one vector is fine although percentile reorders it, since each call selects
    // anew. With 200 samples, 0.50 picks sorted index 100.
    state.counters["p99_us"] = benchmark::Counter(percentile(&latencies, 0.99), benchmark::Counter::kAvgThreads);
    state.counters["result_p50_us"] = benchmark::Counter(percentile(&resultLatencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["result_p99_us"] = benchmark::Counter(percentile(&resultLatencies, 0.99), benchmark::Counter::kAvgThreads);
}
// Real time is used because the threads mostly wait for answers, which CPU time would not show.
BENCHMARK(BM_MediatedSession)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(3.0);

} // namespace
} // namespace vela::hpm::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Checked before the mediator starts, so that a mistyped option fails quickly.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    vela::hpm::bench::Environment environment;
    if (!environment.start())
    {
        std::fprintf(stderr, "The mediator or its servers did not start\n");
        return 1;
    }
    vela::hpm::bench::environment = &environment;
    benchmark::RunSpecifiedBenchmarks();
    environment.stop();
    benchmark::Shutdown();
    return 0;
}
