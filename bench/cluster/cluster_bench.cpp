// Figures of the cluster layer on an own redis-server (unix socket, nothing saved):
// publications per second, Redis memory per registration, look-ups per second with their latency,
// the time to write every registration again after a restart of Redis, the bus round trip, and
// client binds: the announcement from one instance to another, a listen's wait for its barrier,
// Redis memory per bind and the time a starting instance takes to read them all.
//
// cluster_bench [registrations (100000)] [look-ups (100000)] [window (64)] [bus round trips (20000)]
//   [client binds (100000)]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <functional>
#include <vector>

#include <QtCore/QUuid>

#include "bench/percentile.h"
#include "src/cluster/cluster_bus.h"
#include "src/cluster/cluster_client_binds.h"
#include "src/cluster/cluster_directory.h"
#include "tests/support/redis_server_process.h"

using namespace std::chrono;
using namespace vela::hpm::cluster;

namespace {

/** Counts completions and wakes the waiting thread at a target. */
class Countdown
{
public:
    void reset(std::size_t target)
    {
        std::lock_guard lock(m_mutex);
        m_target = target;
        m_done = 0;
    }
    void done()
    {
        std::lock_guard lock(m_mutex);
        if (++m_done >= m_target)
            m_changed.notify_all();
    }
    bool wait(seconds deadline = seconds(300))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&]() { return m_done >= m_target; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_target = 0;
    std::size_t m_done = 0;
};

struct Instance
{
    Instance(const QString& url, const QString& id,
        std::size_t maxRemoteClientBinds = ClusterSettings::kDefaultMaxRemoteClientBinds)
    {
        QString error;
        settings.redisUrl = vela::redis::RedisUrl::parse(url, &error);
        settings.instanceId = id;
        settings.maxRemoteClientBinds = maxRemoteClientBinds;
        settings.maxPendingOperations = 1000000;
        directory = std::make_unique<ClusterDirectory>(settings, &metrics);
        directory->setStatusHandler(
            [this](ClusterStatus status)
            {
                std::lock_guard lock(mutex);
                reachable = status.reachable;
                changed.notify_all();
            });
        bus = std::make_unique<ClusterBus>(directory.get(), &metrics);
        bus->setSubscriptionHandler(
            [this](bool value)
            {
                std::lock_guard lock(mutex);
                subscribed = value;
                changed.notify_all();
            });
    }
    ~Instance()
    {
        bus.reset();
        directory.reset();
    }
    bool waitFor(bool* flag, bool value)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, seconds(300), [&]() { return *flag == value; });
    }

    ClusterSettings settings;
    ClusterMetrics metrics;
    std::unique_ptr<ClusterDirectory> directory;
    std::unique_ptr<ClusterBus> bus;
    std::mutex mutex;
    std::condition_variable changed;
    bool reachable = false;
    bool subscribed = false;
};

long long usedMemory(ClusterDirectory* directory)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    long long bytes = -1;
    directory->execute({"INFO", "memory"},
        [&](vela::redis::RedisConnection::Status, vela::redis::RedisReply reply)
        {
            const int at = reply.text.indexOf("used_memory:");
            if (at >= 0)
                bytes = reply.text.mid(at + 12, reply.text.indexOf('\r', at) - at - 12).toLongLong();
            std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&]() { return done; });
    return bytes;
}

ClusterRegistration registration(std::size_t i)
{
    ClusterRegistration result;
    result.systemId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces).left(8) + QByteArray::number(
        static_cast<qulonglong>(i / 4));
    result.serverId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    result.endpoints = {QString("198.51.100.%1:%2").arg(i % 250).arg(1024 + i % 60000)};
    result.isListening = true;
    result.connectionMethods = 5;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t lookUps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const std::size_t window = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
    const std::size_t roundTrips = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20000;
    const std::size_t clientBinds = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 100000;

    vela::test::RedisServerProcess server;
    if (!server.start())
        return 1;
    Instance a(server.url(), "bench-a:3345");
    Instance b(server.url(), "bench-b:3345", clientBinds);
    a.directory->start();
    b.directory->start();
    if (!a.waitFor(&a.reachable, true) || !b.waitFor(&b.reachable, true))
        return 1;

    // Publications, all issued at once (pipelined).
    std::vector<ClusterRegistration> registrations;
    registrations.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        registrations.push_back(registration(i));
    const long long memoryBefore = usedMemory(a.directory.get());
    Countdown published;
    published.reset(count);
    auto start = steady_clock::now();
    for (const ClusterRegistration& r: registrations)
        a.directory->publish(r, [&](bool) { published.done(); });
    if (!published.wait())
        return 1;
    const double publishSeconds = duration<double>(steady_clock::now() - start).count();
    const long long memoryAfter = usedMemory(a.directory.get());
    std::printf("publish: %zu registrations in %.2f s = %.0f/s; Redis memory %.0f bytes a registration\n",
        count, publishSeconds, count / publishSeconds,
        static_cast<double>(memoryAfter - memoryBefore) / static_cast<double>(count));

    // Look-ups from the other instance with a window of outstanding ones.
    std::vector<double> latencies(lookUps);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t issued = 0;
    std::size_t answered = 0;
    std::size_t found = 0;
    std::function<void()> issue;
    issue = [&]()
    {
        std::size_t index;
        {
            std::lock_guard lock(mutex);
            if (issued == lookUps)
                return;
            index = issued++;
        }
        const ClusterRegistration& r = registrations[index % count];
        const auto sent = steady_clock::now();
        b.directory->lookUpServer(r.systemId, r.serverId,
            [&, index, sent](LookUpResult result, std::optional<ClusterRegistration>)
            {
                latencies[index] = duration<double, std::micro>(steady_clock::now() - sent).count();
                {
                    std::lock_guard lock(mutex);
                    ++answered;
                    found += result == LookUpResult::found ? 1 : 0;
                    changed.notify_all();
                }
                issue();
            });
    };
    start = steady_clock::now();
    for (std::size_t i = 0; i < window; ++i)
        issue();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&]() { return answered == lookUps; });
    }
    const double lookUpSeconds = duration<double>(steady_clock::now() - start).count();
    std::printf("look-up: %zu (%zu found), window %zu: %.0f/s, p50 %.0f us, p99 %.0f us\n",
        lookUps, found, window, lookUps / lookUpSeconds, vela::bench::percentile(&latencies, 0.5),
        vela::bench::percentile(&latencies, 0.99));

    // Redis restarted empty: A writes every registration again.
    server.kill();
    if (!a.waitFor(&a.reachable, false))
        return 1;
    start = steady_clock::now();
    if (!server.start())
        return 1;
    if (!a.waitFor(&a.reachable, true))
        return 1;
    const double republishSeconds = duration<double>(steady_clock::now() - start).count();
    std::printf("restart: Redis started and %llu registrations written again in %.2f s "
        "(includes the reconnection back-off)\n",
        static_cast<unsigned long long>(a.metrics.value(ClusterCounter::republishedRegistrations)),
        republishSeconds);
    if (!b.waitFor(&b.reachable, true))
        return 1;

    // Bus round trips, one at a time: A -> B, B answers A.
    Countdown ponged;
    std::vector<double> trips(roundTrips);
    a.bus->start([&](ClusterMessage) { ponged.done(); });
    b.bus->start(
        [&](ClusterMessage message)
        {
            ClusterMessage ack;
            ack.type = ClusterMessage::Type::connectionAck;
            ack.to = message.from;
            ack.sessionId = message.sessionId;
            ack.payload = message.payload;
            b.bus->send(std::move(ack), [](bool) {});
        });
    if (!a.waitFor(&a.subscribed, true) || !b.waitFor(&b.subscribed, true))
        return 1;
    for (std::size_t i = 0; i < roundTrips; ++i)
    {
        ClusterMessage request;
        request.type = ClusterMessage::Type::connectionRequested;
        request.to = "bench-b:3345";
        request.sessionId = QByteArray::number(static_cast<qulonglong>(i));
        request.systemId = "system";
        request.serverId = "server";
        request.payload = QByteArray(120, 'x');
        ponged.reset(1);
        const auto sent = steady_clock::now();
        a.bus->send(std::move(request), [](bool) {});
        if (!ponged.wait(seconds(10)))
            return 1;
        trips[i] = duration<double, std::micro>(steady_clock::now() - sent).count();
    }
    std::printf("bus: %zu round trips A -> B -> A: p50 %.0f us, p99 %.0f us\n", roundTrips,
        vela::bench::percentile(&trips, 0.5), vela::bench::percentile(&trips, 0.99));
    std::printf("store round trip histogram (A):");
    for (std::size_t i = 0; i <= ClusterMetrics::kRoundTripBoundsUs.size(); ++i)
        std::printf(" %llu", static_cast<unsigned long long>(a.metrics.roundTripBucket(i)));
    std::printf("\n");

    // Client binds: A announces, B takes them in.
    ClusterClientBinds bindsA(a.directory.get(), &a.metrics);
    ClusterClientBinds bindsB(b.directory.get(), &b.metrics);
    Countdown announced;
    bindsB.setHandlers([&](const ClusterClientBind&) { announced.done(); }, nullptr);
    bindsA.start();
    bindsB.start();
    const auto synchronizedDeadline = steady_clock::now() + seconds(60);
    while (!bindsA.isSynchronized() || !bindsB.isSynchronized())
    {
        if (steady_clock::now() > synchronizedDeadline)
            return 1;
        std::this_thread::yield();
    }
    const auto makeBind = [](std::size_t i)
    {
        ClusterClientBind bind;
        bind.clientId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + QByteArray::number(
            static_cast<qulonglong>(i));
        bind.endpoints = {vela::network::SocketAddress(QString("127.0.0.1:%1").arg(1024 + i % 60000))};
        return bind;
    };
    const std::size_t oneAtATime = std::min<std::size_t>(clientBinds, 20000);
    std::vector<double> announceTimes(oneAtATime);
    std::vector<double> barrierTimes(oneAtATime);
    const long long memoryBeforeBinds = usedMemory(a.directory.get());
    for (std::size_t i = 0; i < oneAtATime; ++i)
    {
        announced.reset(1);
        const auto sent = steady_clock::now();
        bindsA.publish(makeBind(i), bindsA.nextSequence());
        if (!announced.wait(seconds(10)))
            return 1;
        announceTimes[i] = duration<double, std::micro>(steady_clock::now() - sent).count();

        Countdown passed;
        passed.reset(1);
        const auto waited = steady_clock::now();
        bindsB.waitForAnnouncements([&passed]() { passed.done(); });
        if (!passed.wait(seconds(10)))
            return 1;
        barrierTimes[i] = duration<double, std::micro>(steady_clock::now() - waited).count();
    }
    std::printf("client bind: %zu announced A -> B one at a time: p50 %.0f us, p99 %.0f us; "
        "a listen's barrier: p50 %.0f us, p99 %.0f us\n", oneAtATime,
        vela::bench::percentile(&announceTimes, 0.5), vela::bench::percentile(&announceTimes, 0.99),
        vela::bench::percentile(&barrierTimes, 0.5), vela::bench::percentile(&barrierTimes, 0.99));
    announced.reset(clientBinds - oneAtATime);
    const auto burst = steady_clock::now();
    for (std::size_t i = oneAtATime; i < clientBinds; ++i)
        bindsA.publish(makeBind(i), bindsA.nextSequence());
    if (!announced.wait())
        return 1;
    const double burstSeconds = duration<double>(steady_clock::now() - burst).count();
    const long long memoryAfterBinds = usedMemory(a.directory.get());
    std::printf("client bind: %zu more issued at once, all announced to B in %.2f s = %.0f/s; "
        "Redis memory %.0f bytes a bind; B holds %zu\n", clientBinds - oneAtATime, burstSeconds,
        static_cast<double>(clientBinds - oneAtATime) / burstSeconds,
        static_cast<double>(memoryAfterBinds - memoryBeforeBinds) / static_cast<double>(clientBinds),
        bindsB.remoteBindCount());

    // A third instance starts and reads every bind.
    Instance c(server.url(), "bench-c:3345", clientBinds);
    ClusterClientBinds bindsC(c.directory.get(), &c.metrics);
    const auto reading = steady_clock::now();
    c.directory->start();
    bindsC.start();
    while (!bindsC.isSynchronized())
    {
        if (steady_clock::now() > reading + seconds(300))
            return 1;
        std::this_thread::yield();
    }
    std::printf("client bind: a starting instance read %zu binds in %.2f s\n", bindsC.remoteBindCount(),
        duration<double>(steady_clock::now() - reading).count());
    bindsC.pleaseStopSync();
    bindsA.pleaseStopSync();
    bindsB.pleaseStopSync();
    return 0;
}
