/*
 * Checks a pool that maps a system id and server id to a server's data and current connection,
 * plus the ordering of its keys and the text form of its entries. Tests register entries with
 * insertAndLockPeerData on fake connections, change them through the returned locker, then read
 * them back by host name, by system or as a report. Closing a fake connection runs the handler the
 * pool put on it, which is how entries leave. A locker holds a lock until it is destroyed, so the
 * tests end its scope before the next pool call. The last test runs all of this from several
 * threads at once.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/registry/listening_peer_pool.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

// Takes the system id first, the reverse of the host name: key("sys", "srv") is "srv.sys". Both
// ids end at the first NUL byte here, so tests that need an embedded NUL build MediaserverData
// with explicit lengths.
MediaserverData key(const char* systemId, const char* serverId)
{
    return MediaserverData(QByteArray(systemId), QByteArray(serverId));
}

} // namespace

TEST(MediaserverData, orders_by_system_then_server_as_unsigned_bytes)
{
    // The system id decides first: "a" precedes "b" although the server ids "z" and "a" are the
    // other way round.
    EXPECT_LT(key("a", "z"), key("b", "a"));
    EXPECT_LT(key("s", "a"), key("s", "ab"));
    // With signed char, 0x80 would be -128 and sort before 0x7f, which is 127; this fails if bytes
    // are compared as signed.
    EXPECT_LT(key("s", "\x7f"), key("s", "\x80"));
    // Guards against comparing the joined ids: "syz" would sort after "sysa", while "sy" as a
    // system id of its own sorts before "sys".
    EXPECT_LT(key("sy", "z"), key("sys", "a"));
    EXPECT_EQ(key("s", "a"), key("s", "a"));
    EXPECT_EQ(QByteArray("srv.sys"), key("sys", "srv").hostName());
}

TEST(ListeningPeerData, text_form)
{
    // A new entry starts out local, not listening, and with no endpoints or methods, so only
    // "local" is printed.
    ListeningPeerData data;
    data.hostName = "srv.sys";
    EXPECT_EQ(QStringLiteral("srv.sys<{ local }>"), data.toString());

    data.isListening = true;
    data.endpoints = {SocketAddress("192.0.2.1:3345")};
    data.connectionMethods = 1;
    EXPECT_EQ(
        QStringLiteral("srv.sys<{ local, listening, endpoints={ 192.0.2.1:3345 }, methods={ udpHolePunching } }>"),
        data.toString());

    data.isLocal = false;
    data.isListening = false;
    data.endpoints.clear();
    // Bit 16 lies outside the four named methods, which together make 15. The value is still
    // non-zero, so the methods part is printed, with "none" inside it.
    data.connectionMethods = 16;
    EXPECT_EQ(QStringLiteral("srv.sys<{ methods=none }>"), data.toString());

    data.connectionMethods = 15;
    EXPECT_EQ(
        QStringLiteral("srv.sys<{ methods={ udpHolePunching, tcpHolePunching, proxy, reverseConnect } }>"),
        data.toString());

    // With isLocal and isListening already false and the endpoints cleared, a zero here leaves no
    // part to print, and the braces give way to a plain "none".
    data.connectionMethods = 0;
    EXPECT_EQ(QStringLiteral("srv.sys<none>"), data.toString());
}

TEST(ListeningPeerPool, insert_twice_on_one_connection_keeps_entry_and_one_close_handler)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    {
        // The locker lives in its own block because the second insert below needs the lock that
        // this one holds.
        auto locker = pool.insertAndLockPeerData(connection, key("sys", "srv"));
        EXPECT_EQ(QByteArray("srv.sys"), locker.value().hostName);
        EXPECT_EQ(QStringLiteral("srv.sys<{ local }>"), locker.value().toString());
        locker.value().endpoints = {SocketAddress("192.0.2.1:1")};
        locker.value().isListening = true;
    }
    {
        auto locker = pool.insertAndLockPeerData(connection, key("sys", "srv"));
        EXPECT_EQ(key("sys", "srv"), locker.key());
        // The flag and the endpoint set through the first locker are still there, so a repeated
        // insert returns the existing entry instead of resetting it.
        EXPECT_TRUE(locker.value().isListening);
        ASSERT_EQ(1U, locker.value().endpoints.size());
    }
    // One handler after two inserts: registering the same key again on the same connection must
    // not add another.
    EXPECT_EQ(1U, connection->closeHandlerCount());
}

TEST(ListeningPeerPool, entry_follows_the_latest_connection_and_leaves_with_it)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    ListeningPeerPool pool;
    auto connectionA = FakeServerConnection::tcp("127.0.0.1:1001");
    auto connectionB = FakeServerConnection::tcp("127.0.0.1:1002");

    // The temporary locker dies at the end of the statement, which frees the lock for the insert
    // on the next line.
    pool.insertAndLockPeerData(connectionA, key("sys", "srv")).value().isListening = true;
    pool.insertAndLockPeerData(connectionB, key("sys", "srv"));

    // A's handler still runs, but the entry now belongs to B, so the handler has to compare
    // connections before it removes anything.
    connectionA->close();
    {
        const auto locker = pool.findAndLockPeerDataByHostName("srv.sys");
        ASSERT_TRUE(locker);
        EXPECT_TRUE(locker->value().isListening) << "flags survive the move to another connection";
        EXPECT_EQ(connectionB, locker->value().peerConnection.lock());
    }
    // The disconnect message is tied to a real removal: it is absent after A closes and present
    // after B closes.
    EXPECT_FALSE(log.contains(QStringLiteral("Peer srv.sys has disconnected")));

    connectionB->close();
    EXPECT_FALSE(pool.findAndLockPeerDataByHostName("srv.sys"));
    EXPECT_TRUE(log.contains(QStringLiteral("Peer srv.sys has disconnected")));
}

TEST(ListeningPeerPool, close_handler_does_not_keep_its_connection_alive)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    // Observes the connection without owning it, so expiry below proves that neither the pool
    // entry nor the taken handler holds a strong reference.
    std::weak_ptr<FakeServerConnection> weakConnection = connection;
    pool.insertAndLockPeerData(connection, key("sys", "srv"));

    // The handler stored in the connection holds it weakly: no reference cycle.
    auto handlers = connection->takeCloseHandlers();
    // A fatal check, because front() on an empty list further down would be undefined.
    ASSERT_EQ(1U, handlers.size());
    connection.reset();
    EXPECT_TRUE(weakConnection.expired());

    // Run after the connection object is gone, it still recognises the entry's connection.
    handlers.front()();
    EXPECT_FALSE(pool.findAndLockPeerDataByHostName("srv.sys"));
}

TEST(ListeningPeerPool, resolves_host_names_and_bare_system_ids)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    // The set mixes system ids that are prefixes of one another (sy, sys, sys2), a server id with
    // a dot and an empty system id, so that sloppy prefix matching or splitting shows up in the
    // table below.
    for (const auto& k: {key("sys", "srv"), key("sys", "ab"), key("sys", "a"), key("sys2", "x"),
        key("sy", "y"), key("dot", "se.rv"), key("", "empty")})
    {
        pool.insertAndLockPeerData(connection, k);
    }

    // A name without a dot is a system id and yields its smallest server id: "sys" gives "a", not
    // "ab" or "srv". "se.rv.dot" finds nothing although that server exists; it is reachable
    // through "dot" alone. "empty." names server "empty" of the system with the empty id, while
    // "srv." finds no such server there.
    const struct { const char* name; const char* systemId; const char* serverId; } cases[] = {
        {"srv.sys", "sys", "srv"},
        {"sys", "sys", "a"},
        {"x.sys2", "sys2", "x"},
        {"sy", "sy", "y"},
        {"a.b.c", nullptr, nullptr},
        {"se.rv.dot", nullptr, nullptr},
        {"dot", "dot", "se.rv"},
        {"nosuch", nullptr, nullptr},
        {"srv.", nullptr, nullptr},
        {"", "", "empty"},
        {"empty.", "", "empty"},
    };
    for (const auto& c: cases)
    {
        const auto locker = pool.findAndLockPeerDataByHostName(QByteArray(c.name));
        // A null system id marks a name that must not resolve. The pointer is tested, not the
        // text, because an empty system id is a valid expected result.
        if (!c.systemId)
        {
            EXPECT_FALSE(locker) << c.name;
            continue;
        }
        // Fatal, since the next line dereferences the optional locker.
        ASSERT_TRUE(locker) << c.name;
        EXPECT_EQ(key(c.systemId, c.serverId), locker->key()) << c.name;
    }

    ListeningPeerPool emptyPool;
    // The empty name resolves above because a system with an empty id exists; with no entries it
    // must find nothing.
    EXPECT_FALSE(emptyPool.findAndLockPeerDataByHostName(""));
}

TEST(ListeningPeerPool, finds_peers_of_one_system_only)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    for (const auto& k: {key("sys", "b"), key("sys", "a"), key("sys2", "c"), key("sy", "d")})
        pool.insertAndLockPeerData(connection, k);

    // "b" was inserted before "a", yet the result comes in key order, and the neighbours "sy" and
    // "sys2" stay out.
    const auto peers = pool.findPeersBySystemId("sys");
    ASSERT_EQ(2U, peers.size());
    EXPECT_EQ(key("sys", "a"), peers[0]);
    EXPECT_EQ(key("sys", "b"), peers[1]);
    EXPECT_TRUE(pool.findPeersBySystemId("none").empty());
}

TEST(ListeningPeerPool, lists_connections_dead_ones_included)
{
    ListeningPeerPool pool;
    EXPECT_TRUE(pool.getAllConnections().empty());

    auto alive = FakeServerConnection::tcp();
    auto dead = FakeServerConnection::tcp();
    pool.insertAndLockPeerData(alive, key("a", "1"));
    pool.insertAndLockPeerData(dead, key("b", "1"));
    // Drops the last strong reference without calling close(), so no close handler runs and the
    // entry stays in the pool with an expired connection.
    dead.reset();

    const auto connections = pool.getAllConnections();
    // The list follows key order, so index 0 belongs to system "a" and index 1 to "b".
    ASSERT_EQ(2U, connections.size());
    EXPECT_EQ(alive, connections[0].lock());
    EXPECT_TRUE(connections[1].expired());

    const auto report = pool.getListeningPeers();
    EXPECT_EQ(QStringLiteral("127.0.0.1:40000"), report.systems.at("a").at("1").connectionEndpoint);
    // An entry whose connection is gone is still reported, with an empty endpoint instead of an
    // address.
    EXPECT_TRUE(report.systems.at("b").at("1").connectionEndpoint.isEmpty());
}

TEST(ListeningPeerPool, lockers_move_the_lock)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    pool.insertAndLockPeerData(connection, key("a", "1"));
    pool.insertAndLockPeerData(connection, key("b", "1"));

    auto first = pool.findAndLockPeerDataByHostName("1.a");
    ASSERT_TRUE(first);
    // Moving out of the optional leaves it engaged with an emptied locker, so the reset below runs
    // that locker's destructor, which must not release the lock that `moved` now holds.
    auto moved = std::move(*first);
    first.reset(); // the moved-from locker holds nothing
    EXPECT_EQ(key("a", "1"), moved.key());

    // Move assignment releases the target's lock before taking the source's.
    moved = ListeningPeerPool::ConstDataLocker(std::move(moved));
    EXPECT_EQ(key("a", "1"), moved.key());
    {
        // Takes the lock over and releases it at the end of this block, leaving `moved` empty for
        // the look-up that follows.
        auto released = std::move(moved);
    }
    // Not deadlocked: the lock was released with the last locker.
    EXPECT_TRUE(pool.findAndLockPeerDataByHostName("1.b"));
}

TEST(ListeningPeerPool, report_lists_systems_servers_and_endpoints)
{
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp("127.0.0.1:5000");
    // The endpoints are given out of sorted order on purpose; the report is expected to keep the
    // order in which they were set.
    pool.insertAndLockPeerData(connection, key("sys", "b")).value().endpoints =
        {SocketAddress("192.0.2.2:2"), SocketAddress("192.0.2.1:1")};
    pool.insertAndLockPeerData(connection, key("sys", "a"));
    pool.insertAndLockPeerData(connection, key("other", "a"));
    // Ids are texts up to the first NUL byte: the first entry in map order wins.
    pool.insertAndLockPeerData(connection, key("other", "z")).value().endpoints = {SocketAddress("192.0.2.9:9")};
    // The explicit length 6 keeps the NUL and "tail" in the id. "z" is a prefix of it and sorts
    // first, so the report must show the entry with one endpoint, not this one with none.
    pool.insertAndLockPeerData(connection, MediaserverData("other", QByteArray("z\0tail", 6)));

    const auto report = pool.getListeningPeers();
    EXPECT_TRUE(report.clients.empty());
    ASSERT_EQ(2U, report.systems.size());
    ASSERT_EQ(2U, report.systems.at("sys").size());
    const auto& b = report.systems.at("sys").at("b");
    EXPECT_EQ(QStringLiteral("127.0.0.1:5000"), b.connectionEndpoint);
    EXPECT_EQ((std::vector<QString>{"192.0.2.2:2", "192.0.2.1:1"}), b.directTcpEndpoints);
    EXPECT_TRUE(report.systems.at("sys").at("a").directTcpEndpoints.empty());
    ASSERT_EQ(2U, report.systems.at("other").size());
    EXPECT_EQ(1U, report.systems.at("other").at("z").directTcpEndpoints.size());
}

TEST(ListeningPeerPool, report_keeps_the_first_entry_in_key_order_across_systems)
{
    // Sixty-four system ids that all read "a" (they differ after a NUL byte) and one server id:
    // the entries lie all over the pool, and the smallest key wins whatever the order they came in.
    ListeningPeerPool pool;
    auto connection = FakeServerConnection::tcp();
    // Counting down inserts the smallest key last, so a report that kept the first arrival would
    // show port 1063 instead of 1000.
    for (int n = 63; n >= 0; --n)
    {
        // The length 2 keeps the NUL byte, so the ids differ in the digits after it but all read
        // as "a".
        const QByteArray systemId = QByteArray("a\0", 2) + QByteArray::number(n);
        pool.insertAndLockPeerData(connection, MediaserverData(systemId, "srv")).value().endpoints =
            {SocketAddress(QStringLiteral("192.0.2.1:%1").arg(1000 + n))};
    }

    const auto report = pool.getListeningPeers();
    ASSERT_EQ(1U, report.systems.size());
    ASSERT_EQ(1U, report.systems.at("a").size());
    EXPECT_EQ(std::vector<QString>{"192.0.2.1:1000"}, report.systems.at("a").at("srv").directTcpEndpoints);
    // Entries merge in the report alone: the pool still counts 64, and it lists one connection per
    // entry even though all of them share a single one.
    EXPECT_EQ(64U, pool.serverCounts().registered);
    EXPECT_EQ(64U, pool.getAllConnections().size());
}

TEST(ListeningPeerPool, lookups_registrations_removals_and_reports_at_once)
{
    // Each thread registers, resolves and removes servers of its own systems while one more thread
    // reads the report and the counts in a loop: every look-up finds what its thread registered.
    constexpr int kThreads = 6;
    constexpr int kSystemsPerThread = 40;
    // Worker and reader threads count mismatches here, and the total is checked once after they
    // have all been joined.
    std::atomic<int> failures{0};
    std::atomic<bool> stopReading{false};

    ListeningPeerPool pool;
    std::thread reader(
        [&]()
        {
            while (!stopReading)
            {
                const auto report = pool.getListeningPeers();
                for (const auto& [systemId, servers]: report.systems)
                {
                    for (const auto& [serverId, server]: servers)
                    {
                        // Every server was registered with exactly one endpoint.
                        if (server.directTcpEndpoints.size() > 1)
                            ++failures;
                    }
                }
                // The upper bound is 6 * 40 * 2 = 480, the number of servers ever registered; the
                // count may be anything below that while the workers run.
                if (pool.serverCounts().registered > kThreads * kSystemsPerThread * 2)
                    ++failures;
            }
        });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // `t` is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back(
            [&, t]()
            {
                std::vector<std::shared_ptr<FakeServerConnection>> connections;
                for (int s = 0; s < kSystemsPerThread; ++s)
                {
                    // The thread number keeps systems apart between threads. Ids such as "sys0-1"
                    // and "sys0-10" share a prefix, so the size check below would also catch
                    // prefix matching.
                    const QByteArray systemId = "sys" + QByteArray::number(t) + "-" + QByteArray::number(s);
                    for (const char* serverId: {"a", "b"})
                    {
                        auto connection = FakeServerConnection::tcp();
                        // The locker is held until the end of this loop pass, so the flag and the
                        // endpoint are set before another thread can lock the entry.
                        auto locker = pool.insertAndLockPeerData(connection, MediaserverData(systemId, serverId));
                        locker.value().isListening = true;
                        locker.value().endpoints = {SocketAddress("192.0.2.1:1")};
                        // Keeps the connection alive, and in order a, b, a, b, so the even indices
                        // closed later are exactly the "a" servers.
                        connections.push_back(std::move(connection));
                    }
                    {
                        // Released before the next call: a thread holds one locker at a time.
                        const auto found = pool.findAndLockPeerDataByHostName(systemId);
                        // A bare system id yields the smallest server id, hence "a" although "b"
                        // is registered as well.
                        if (!found || found->key() != MediaserverData(systemId, "a") || !found->value().isListening)
                            ++failures;
                    }
                    if (pool.findPeersBySystemId(systemId).size() != 2)
                        ++failures;
                }
                // Every other server leaves with its connection.
                for (std::size_t i = 0; i < connections.size(); i += 2)
                    connections[i]->close();
                for (int s = 0; s < kSystemsPerThread; ++s)
                {
                    const QByteArray systemId = "sys" + QByteArray::number(t) + "-" + QByteArray::number(s);
                    // close() has run the pool's handler by the time it returns, so the "a"
                    // servers must be gone already while the "b" servers remain.
                    if (pool.findAndLockPeerDataByHostName("a." + systemId))
                        ++failures;
                    if (!pool.findAndLockPeerDataByHostName("b." + systemId))
                        ++failures;
                }
            });
    }
    for (auto& thread: threads)
        thread.join();
    // Set after the workers are joined, so the reader overlaps with their whole run.
    stopReading = true;
    reader.join();

    EXPECT_EQ(0, failures.load());
    // One "b" server is left in each of the 6 * 40 = 240 systems, so servers and systems both
    // number 240.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kSystemsPerThread), pool.serverCounts().registered);
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kSystemsPerThread), pool.getListeningPeers().systems.size());
}

} // namespace vela::hpm::test
