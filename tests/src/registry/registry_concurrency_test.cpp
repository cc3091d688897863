#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/registry/registry_network_fixture.h"

namespace vela::hpm::test {

// Registrations, client binds, resolutions, disconnects and report reads from many threads at
// once, over real connections. Under ThreadSanitizer this also checks the lock order: the
// registrator's mutex is taken before the pool's, never the other way round.
TEST_F(RegistryOverNetwork, concurrent_registrations_binds_disconnects_and_reports)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::atomic<bool> stopReading{false};

    // Several threads share a server identity, so that entries move between connections.
    const auto serverId = [](int thread) { return QByteArray("srv") + QByteArray::number(thread % 3); };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]()
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    auto server = connect();
                    auto client = connect();
                    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1")};
                    const QByteArray systemId = t % 2 ? "sys" : "sys2";
                    const auto bound = bind(server.get(), systemId, serverId(t), &endpoints);
                    const auto listened = listen(server.get(), systemId, serverId(t));
                    const auto clientBound = clientBind(
                        client.get(), "client" + QByteArray::number(t % 4), {SocketAddress("127.0.0.1:9")});
                    api::ResolvePeerRequest resolve;
                    resolve.hostName = serverId(t) + "." + systemId;
                    const auto resolved = client->request(resolve.toMessage());
                    if (!bound || resultCodeOf(*bound) != 0 || !listened || resultCodeOf(*listened) != 0
                        || !clientBound || resultCodeOf(*clientBound) != 0 || !resolved)
                    {
                        ++failures;
                    }
                    m_registrator->getListeningPeers();
                    if (round % 2)
                    {
                        closeAndWait(server.get());
                        closeAndWait(client.get());
                    }
                    else
                    {
                        closeAndWait(client.get());
                        closeAndWait(server.get());
                    }
                }
            });
    }
    threads.emplace_back(
        [&]()
        {
            while (!stopReading)
            {
                report();
                m_pool.getAllConnections();
            }
        });

    for (int t = 0; t < kThreads; ++t)
        threads[t].join();
    stopReading = true;
    threads.back().join();

    EXPECT_EQ(0, failures.load());
    // Every connection has closed and run its handlers: nothing is left.
    const auto peers = report();
    EXPECT_TRUE(peers.systems.empty());
    EXPECT_TRUE(peers.clients.empty());
}

} // namespace vela::hpm::test
