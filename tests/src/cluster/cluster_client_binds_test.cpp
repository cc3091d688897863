// Client binds of several instances on one redis-server of the test's own.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include "platform/redis/redis_connection.h"
#include "src/cluster/cluster_client_binds.h"
#include "src/cluster/cluster_directory.h"
#include "tests/support/recorded_calls.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::cluster::test {

namespace {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
// An upper bound that matters when something fails: waitUntil() returns as soon as its condition
// holds.
constexpr auto kWait = seconds(20);

// Records the calls of an asynchronous handler: handler() is passed to the code under test,
// waitFor(n) waits for n calls, and last() gives the arguments of the latest one as a tuple.
template<typename... Args>
using Calls = vela::test::RecordedCalls<Args...>;

/** Waits for `condition` to hold; false when the deadline passes first. */
template<typename Condition>
bool waitUntil(Condition condition)
{
    const auto deadline = steady_clock::now() + kWait;
    // The condition is tried before the deadline, so one that already holds succeeds however late
    // it is. It runs on the test's thread, while the instances work on their own.
    while (!condition())
    {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/** One instance: directory and client binds, the handlers recorded. */
struct Instance
{
    // The handlers are installed before either object starts, so that no early announcement or
    // rewrite request is missed. They refer to members of this object, so an Instance must stay
    // where it was built; the tests hold it by unique_ptr.
    Instance(const QString& url, const QString& id, std::size_t maxRemote = 1000)
    {
        QString error;
        settings.redisUrl = redis::RedisUrl::parse(url, &error);
        settings.instanceId = id;
        settings.maxRemoteClientBinds = maxRemote;
        settings.registrationTtl = seconds(3); //< a heartbeat and a liveness check every second
        directory = std::make_unique<ClusterDirectory>(settings, &metrics);
        binds = std::make_unique<ClusterClientBinds>(directory.get(), &metrics);
        // This is how binds return to a store that lost them: the directory asks for a rewrite,
        // and the client binds write their own entries again.
        directory->addRewriteHandler([this]() { binds->rewriteAll(); });
        binds->setHandlers(bound.handler(), moved.handler());
        directory->start();
        binds->start();
    }

    // The client binds were given a plain pointer to the directory, so they go first. The metrics
    // and the recorders are still alive at that point because members are destroyed after this
    // body.
    ~Instance()
    {
        binds.reset();
        directory.reset();
    }

    // True when the store has taken the bind. The instance id and the run are not set here:
    // publish() fills them in, as the announcements received by other instances show.
    bool publish(const QByteArray& clientId, std::vector<SocketAddress> endpoints, std::uint64_t* sequence = nullptr)
    {
        ClusterClientBind bind;
        bind.clientId = clientId;
        bind.endpoints = std::move(endpoints);
        // The number is taken before publishing so that the caller can name this very bind later,
        // in unpublish() or when it is reported as moved.
        const std::uint64_t number = binds->nextSequence();
        if (sequence)
            *sequence = number;
        Calls<bool> written;
        binds->publish(std::move(bind), number, written.handler());
        // last() is read after waitFor() has succeeded, since before that there may be no call to
        // read.
        return written.waitFor(1) && std::get<0>(written.last());
    }

    /** Waits until the announcements taken by the store before now have been applied. */
    void settle()
    {
        Calls<> done;
        binds->waitForAnnouncements(done.handler());
        EXPECT_TRUE(done.waitFor(1));
    }

    ClusterSettings settings;
    ClusterMetrics metrics;
    // Binds that other instances announced. Its own binds and those read from the hash at the
    // start do not appear here.
    Calls<ClusterClientBind> bound;
    // The client id and the sequence of a bind of this instance that another instance has
    // replaced.
    Calls<QByteArray, std::uint64_t> moved;
    std::unique_ptr<ClusterDirectory> directory;
    std::unique_ptr<ClusterClientBinds> binds;
};

// The server is a member of the fixture, so each test starts with a store of its own and may kill
// it or plant entries in it.
class ClusterClientBindsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running, so the bodies can rely on a
        // connected m_raw.
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_server.start());
        QString error;
        m_raw = std::make_unique<RedisConnection>(*redis::RedisUrl::parse(m_server.url(), &error),
            RedisConnection::Options());
        Calls<RedisConnection::Status, QString> connected;
        m_raw->connect(connected.handler());
        ASSERT_TRUE(connected.waitFor(1));
        ASSERT_EQ(RedisConnection::Status::ok, std::get<0>(connected.last()));
    }

    // Returns once the instance is synchronized. An announcement published earlier than that could
    // be missed, and the tests publish right after this call.
    std::unique_ptr<Instance> instance(const QString& id, std::size_t maxRemote = 1000)
    {
        auto result = std::make_unique<Instance>(m_server.url(), id, maxRemote);
        EXPECT_TRUE(waitUntil([&]() { return result->binds->isSynchronized(); })) << id.toStdString();
        return result;
    }

    // Sends a command past the code under test, to look at the stored data or to plant some. It
    // waits before it returns because the handler records into a local object.
    RedisReply run(std::vector<QByteArray> args)
    {
        Calls<RedisConnection::Status, RedisReply> reply;
        m_raw->execute(std::move(args), reply.handler());
        EXPECT_TRUE(reply.waitFor(1));
        return std::get<1>(reply.last());
    }

    // Declared before m_raw, so the connection is closed before its server goes away.
    vela::test::RedisServerProcess m_server;
    std::unique_ptr<RedisConnection> m_raw;
};

const std::vector<SocketAddress> kEndpoints{SocketAddress("127.0.0.1:7001"), SocketAddress("[::1]:7002")};

} // namespace

TEST_F(ClusterClientBindsTest, bind_is_announced_kept_and_forgotten_by_the_other_instances)
{
    auto a = instance("a:1");
    auto b = instance("b:1");

    std::uint64_t sequence = 0;
    ASSERT_TRUE(a->publish("client1", kEndpoints, &sequence));
    ASSERT_TRUE(b->bound.waitFor(1));
    const ClusterClientBind announced = std::get<0>(b->bound.last());
    EXPECT_EQ("client1", announced.clientId);
    EXPECT_EQ("a:1", announced.instanceId);
    EXPECT_EQ(a->directory->run(), announced.run);
    EXPECT_EQ(kEndpoints, announced.endpoints);
    EXPECT_EQ(std::vector<ClusterClientBind>{announced}, b->binds->remoteBinds());
    // An instance also receives its own announcements. Waiting until they have been applied gives
    // the two zeros below a meaning: the bind was seen and ignored, not merely still on its way.
    a->settle();
    EXPECT_EQ(0u, a->binds->remoteBindCount()) << "its own binds are local";
    EXPECT_EQ(0u, a->bound.size());

    // In the hash as documented.
    EXPECT_EQ(announced.encodeValue(), run({"HGET", ClusterClientBinds::hashKey(), "client1"}).text);

    // An instance that starts later reads it from the hash.
    auto c = instance("c:1");
    EXPECT_EQ(std::vector<ClusterClientBind>{announced}, c->binds->remoteBinds());
    EXPECT_EQ(0u, c->bound.size()) << "read, not announced";

    // An older end of the same client changes nothing; its own end removes it everywhere.
    a->binds->unpublish("client1", sequence - 1);
    a->binds->unpublish("client1", sequence);
    // Two instances are checked because they learned of the bind in different ways, b from the
    // announcement and c from the hash.
    ASSERT_TRUE(waitUntil([&]() { return b->binds->remoteBindCount() == 0 && c->binds->remoteBindCount() == 0; }));
    EXPECT_EQ(0, run({"HEXISTS", ClusterClientBinds::hashKey(), "client1"}).integer);
    // Still the one call from the publication: the end of a bind does not go through the bound
    // handler.
    EXPECT_EQ(1u, b->bound.size());
}

TEST_F(ClusterClientBindsTest, client_that_binds_on_another_instance_moves_there)
{
    auto a = instance("a:1");
    auto b = instance("b:1");
    std::uint64_t onA = 0;
    ASSERT_TRUE(a->publish("client1", kEndpoints, &onA));
    ASSERT_TRUE(b->bound.waitFor(1));
    const std::vector<SocketAddress> moved{SocketAddress("127.0.0.1:7100")};
    ASSERT_TRUE(b->publish("client1", moved));

    // A learns that its entry was replaced, and keeps B's bind as a remote one.
    ASSERT_TRUE(a->moved.waitFor(1));
    // The number is the one under which a published the bind, so the owner can tell which of its
    // binds was replaced.
    EXPECT_EQ(std::make_tuple(QByteArray("client1"), onA), a->moved.last());
    ASSERT_TRUE(a->bound.waitFor(1));
    const auto remote = a->binds->remoteBinds();
    ASSERT_EQ(1u, remote.size());
    EXPECT_EQ("b:1", remote[0].instanceId);
    EXPECT_EQ(moved, remote[0].endpoints);
    // As above, b has to have seen its own announcement before its zeros count.
    b->settle();
    EXPECT_EQ(0u, b->binds->remoteBindCount());
    EXPECT_EQ(0u, b->moved.size());

    // A's late end does not delete B's bind.
    a->binds->unpublish("client1", onA);
    a->settle();
    // The entry still holds b's value: the sequence passed by a belongs to a bind that is no
    // longer the stored one.
    EXPECT_EQ(remote[0].encodeValue(), run({"HGET", ClusterClientBinds::hashKey(), "client1"}).text);
}

TEST_F(ClusterClientBindsTest, wait_for_announcements_ends_after_those_the_store_took_before)
{
    // The command-line client reads the payload from its standard input, so the zero bytes of an
    // encoded event get through, which they would not as a program argument.
    const QString cli = QStandardPaths::findExecutable("redis-cli");
    if (cli.isEmpty())
        GTEST_SKIP() << "redis-cli is not installed (redis-server brings it)";
    auto a = instance("a:1");
    auto b = instance("b:1");

    // B's thread is held, so that the announcement waits unread in its socket while the wait
    // is queued behind it.
    std::promise<void> held;
    // Declared after the instances and so destroyed before them: if an ASSERT ends the test early,
    // the broken promise wakes b's thread before b is taken down.
    std::promise<void> release;
    b->directory->getAioThread()->post(
        [&held, released = release.get_future()]() mutable
        {
            held.set_value();
            released.wait();
        });
    // From here on b's thread is known to be blocked. Without this wait it might still read the
    // announcement as soon as it is published.
    held.get_future().wait();

    ClusterClientBindEvent event;
    event.sequence = 1;
    event.bind.clientId = "client1";
    event.bind.instanceId = "a:1";
    event.bind.run = a->directory->run();
    event.bind.endpoints = kEndpoints;
    QProcess publisher;
    publisher.start(cli, {"-s", m_server.socketPath(), "-x", "PUBLISH", ClusterClientBinds::channel()});
    publisher.write(event.encode());
    // The end of input tells the client that the payload is complete; until then it would not
    // publish.
    publisher.closeWriteChannel();
    ASSERT_TRUE(publisher.waitForFinished(20000));
    // PUBLISH answers with the number of receivers. Two means that the store has passed the
    // announcement to b before the wait below is queued.
    ASSERT_EQ("2", publisher.readAllStandardOutput().trimmed()) << "both instances subscribed";

    Calls<std::size_t> known;
    // The binds are counted inside the callback, at the moment the wait ends. Counting afterwards
    // could include an announcement applied too late and hide the mistake.
    b->binds->waitForAnnouncements([&known, binds = b->binds.get()]() { known.handler()(binds->remoteBindCount()); });
    release.set_value();
    ASSERT_TRUE(known.waitFor(1));
    // A wait that ended before the announcement was read would have recorded 0.
    EXPECT_EQ(1u, std::get<0>(known.last()));
}

TEST_F(ClusterClientBindsTest, remote_binds_beyond_the_cap_are_announced_but_not_kept)
{
    auto a = instance("a:1");
    auto b = instance("b:1", /*maxRemote*/ 1);
    ASSERT_TRUE(a->publish("client1", kEndpoints));
    ASSERT_TRUE(a->publish("client2", kEndpoints));
    // Both binds reach the handler. The cap limits what is remembered, not what is reported.
    ASSERT_TRUE(b->bound.waitFor(2));
    EXPECT_EQ(1u, b->binds->remoteBindCount());
    EXPECT_EQ(1u, b->metrics.value(ClusterCounter::refusedRemoteClientBinds));

    // Read from the hash at the start: the cap holds too, the rest is counted.
    auto c = instance("c:1", /*maxRemote*/ 1);
    // The hash holds two entries: one is kept and the other is counted as refused.
    EXPECT_EQ(1u, c->binds->remoteBindCount());
    EXPECT_EQ(1u, c->metrics.value(ClusterCounter::refusedRemoteClientBinds));
}

TEST_F(ClusterClientBindsTest, hostile_announcements_and_stored_values_are_refused)
{
    auto b = instance("b:1");
    auto a = instance("a:1");

    // Announcements that do not check out, and barriers that are not numbers.
    ClusterClientBindEvent noEndpoints;
    noEndpoints.bind.clientId = "client1";
    noEndpoints.bind.instanceId = "a:1";
    noEndpoints.bind.run = a->directory->run();
    // Each payload reaches both instances, hence the 2. The event without endpoints can be encoded
    // but is refused when decoded.
    for (const QByteArray& payload: {QByteArray("garbage"), noEndpoints.encode(), QByteArray()})
        EXPECT_EQ(2, run({"PUBLISH", ClusterClientBinds::channel(), payload}).integer);
    // The barrier channel belongs to one instance, so there is a single receiver.
    EXPECT_EQ(1, run({"PUBLISH", ClusterClientBinds::barrierChannel("b:1"), "x"}).integer);
    // Three payloads on the shared channel and one on the barrier channel make 4.
    ASSERT_TRUE(waitUntil([&]() { return b->metrics.value(ClusterCounter::malformedMessages) == 4; }));
    EXPECT_EQ(0u, b->bound.size());

    // Stored values: malformed, of an instance without a heartbeat, of an earlier run.
    const QByteArray hash = ClusterClientBinds::hashKey();
    // Written straight into the hash with no announcement, so the entries are met by an instance
    // that starts afterwards.
    run({"HSET", hash, "bad", "a:1 " + a->directory->run() + " not-an-endpoint"});
    run({"HSET", hash, "dead", "gone:1 run-1 127.0.0.1:7001"});
    // The instance is alive, but the run is not its current one, so the entry is left over from
    // before a restart.
    run({"HSET", hash, "old", "a:1 earlier-run 127.0.0.1:7001"});
    run({"HSET", hash, "good", "a:1 " + a->directory->run() + " 127.0.0.1:7001"});
    auto c = instance("c:1");
    const auto binds = c->binds->remoteBinds();
    ASSERT_EQ(1u, binds.size());
    EXPECT_EQ("good", binds[0].clientId);
    // Just "bad" counts as malformed. "dead" and "old" are well formed and are removed because
    // nobody stands behind them any more.
    EXPECT_EQ(1u, c->metrics.value(ClusterCounter::malformedMessages));
    for (const char* field: {"dead", "old"})
        EXPECT_EQ(0, run({"HEXISTS", hash, field}).integer) << field << " purged";
}

TEST_F(ClusterClientBindsTest, binds_are_written_again_after_a_store_restart_and_go_with_their_instance)
{
    auto a = instance("a:1");
    auto b = instance("b:1");
    ASSERT_TRUE(a->publish("client1", kEndpoints));
    ASSERT_TRUE(waitUntil([&]() { return b->binds->remoteBindCount() == 1; }));

    m_server.kill();
    // Waits until b has noticed the loss, so that the check below does not look at the state from
    // before the kill.
    ASSERT_TRUE(waitUntil([&]() { return !b->binds->isSynchronized(); }));
    EXPECT_EQ(0u, b->binds->remoteBindCount()) << "dropped with the subscription";
    ASSERT_TRUE(m_server.start());
    // Nothing is published here: the instances reconnect by themselves, a writes its bind again,
    // and b has it back.
    ASSERT_TRUE(waitUntil([&]() { return b->binds->remoteBindCount() == 1; }));
    EXPECT_EQ(1u, b->bound.size()) << "written again, not announced again";

    // A stops heart-beating: B drops its bind once the key has expired.
    Calls<bool> left;
    a->directory->leave(left.handler());
    ASSERT_TRUE(left.waitFor(1));
    EXPECT_TRUE(std::get<0>(left.last()));
    // The registration lives for 3 seconds and is checked every second, so this takes a few
    // seconds, well within the 20 of kWait.
    ASSERT_TRUE(waitUntil([&]() { return b->binds->remoteBindCount() == 0; }));
}

} // namespace vela::hpm::cluster::test
