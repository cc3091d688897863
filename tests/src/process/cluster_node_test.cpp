// The cluster node answers a publish once the store has the registration, and within its wait
// when the store has stopped answering.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/redis/redis_connection.h"
#include "src/process/cluster_node.h"
#include "tests/support/recorded_calls.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::test {

namespace {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
template<typename... Args>
using Calls = vela::test::RecordedCalls<Args...>;

cluster::ClusterSettings settingsFor(const QString& url, const QString& id)
{
    QString error;
    cluster::ClusterSettings settings;
    settings.redisUrl = redis::RedisUrl::parse(url, &error);
    settings.instanceId = id;
    settings.registrationTtl = seconds(30);
    return settings;
}

MediaserverData server(const QByteArray& serverId)
{
    MediaserverData key;
    key.systemId = "sys";
    key.serverId = serverId;
    return key;
}

bool waitReachable(const ClusterNode& node)
{
    const auto deadline = steady_clock::now() + seconds(20);
    while (!node.status().reachable && steady_clock::now() < deadline)
        std::this_thread::yield();
    return node.status().reachable;
}

} // namespace

TEST(ClusterNode, publish_is_answered_when_written_and_within_its_wait_while_the_store_is_silent)
{
    if (!vela::test::RedisServerProcess::available())
        GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    vela::test::RedisServerProcess redis;
    ASSERT_TRUE(redis.start());
    ClusterNode node(settingsFor(redis.url(), "A"));
    node.start();
    ASSERT_TRUE(waitReachable(node));

    ListeningPeerData data;
    data.isListening = true;
    data.endpoints = {SocketAddress("192.0.2.1:7001")};
    Calls<bool> written;
    node.publish(server("one"), data, written.handler());
    ASSERT_TRUE(written.waitFor(1));
    EXPECT_TRUE(std::get<0>(written.last()));

    // The store takes no command for far longer than the wait: the publish is answered, not
    // written, when its wait ends, and counted.
    QString error;
    Calls<RedisConnection::Status, QString> connected;
    Calls<RedisConnection::Status, RedisReply> paused;
    RedisConnection raw(*redis::RedisUrl::parse(redis.url(), &error), RedisConnection::Options());
    raw.connect(connected.handler());
    ASSERT_TRUE(connected.waitFor(1));
    raw.execute({"CLIENT", "PAUSE", "8000", "ALL"}, paused.handler());
    ASSERT_TRUE(paused.waitFor(1));

    const auto start = steady_clock::now();
    node.publish(server("two"), data, written.handler());
    ASSERT_TRUE(written.waitFor(2));
    EXPECT_FALSE(std::get<0>(written.last()));
    EXPECT_LT(steady_clock::now() - start, seconds(7)) << "answered before the pause ended";
    EXPECT_EQ(1u, node.metrics().value(cluster::ClusterCounter::unansweredPublishes));

    node.stop();
    EXPECT_EQ(2u, written.size()) << "every handler ran once";
}

} // namespace vela::hpm::test
