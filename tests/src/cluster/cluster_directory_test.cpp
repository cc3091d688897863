/*
 * Runs several instances of the cluster layer inside one process against a real redis-server and
 * checks what one instance sees of another's registrations and messages. Each Instance owns a
 * directory, a bus and their metrics, and turns the asynchronous calls into blocking ones by
 * recording the callbacks and waiting for them. The fixture gives each test its own server
 * process, which a test can kill, restart or pause to drive the directory through loss and
 * recovery. Tests also talk to the server over plain connections, to watch key events, remove keys
 * or publish raw bytes. An instance's directory is started before its bus, and the bus is torn
 * down first.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/redis_connection.h"
#include "src/cluster/cluster_bus.h"
#include "src/cluster/cluster_directory.h"
#include "tests/support/recorded_calls.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::cluster::test {

namespace {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
constexpr auto kWait = seconds(20);

// Recorder for callbacks: handler() is what the code under test calls, waitFor(n) blocks until n
// calls have been recorded or gives up with false, and calls() and last() return the arguments as
// tuples. Calls are counted from 1 in waitFor() but indexed from 0 in calls().
template<typename... Args>
using Calls = vela::test::RecordedCalls<Args...>;

/** One instance of the cluster layer: directory, bus and their metrics. */
struct Instance
{
    // Only wires the objects together and starts nothing, so a test can change the store first.
    // Both handlers are set here, before any start, so that the first status and the first
    // subscription result are recorded too.
    Instance(const QString& url, const QString& id, milliseconds ttl)
    {
        QString error;
        settings.redisUrl = redis::RedisUrl::parse(url, &error);
        settings.instanceId = id;
        settings.registrationTtl = ttl;
        directory = std::make_unique<ClusterDirectory>(settings, &metrics);
        directory->setStatusHandler(statuses.handler());
        // The bus gets a plain pointer to the directory, so the directory has to exist first and
        // outlive the bus.
        bus = std::make_unique<ClusterBus>(directory.get(), &metrics);
        bus->setSubscriptionHandler(subscriptions.handler());
    }

    // The bus goes first because it holds a plain pointer to the directory.
    ~Instance()
    {
        bus.reset();
        directory.reset();
    }

    /** Starts and waits for the store to be reachable. */
    bool start()
    {
        directory->start();
        return waitForStatus(true);
    }

    /** Waits for a status change to `reachable` that is the latest one. */
    bool waitForStatus(bool reachable)
    {
        // Walks the recorded statuses one by one and accepts a match only if nothing was recorded
        // after it. With true, false, true recorded and `reachable` true, n = 1 matches but size()
        // is 3, so the walk goes on and returns at n = 3. With only true, false recorded it blocks
        // at n = 3 for the next change.
        for (std::size_t n = 1;; ++n)
        {
            if (!statuses.waitFor(n))
                return false;
            if (std::get<0>(statuses.calls().at(n - 1)).reachable == reachable && statuses.size() == n)
                return true;
        }
    }

    /** Starts the bus and waits for its inbox subscription. */
    bool startBus()
    {
        // Succeeds only if the latest recorded subscription result is a success; messages sent to
        // this instance before that point would have no subscriber to reach.
        bus->start(received.handler());
        return subscriptions.waitFor(1) && std::get<0>(subscriptions.last());
    }

    // Blocks until the write is answered. False means either that the directory reported a failure
    // or that no answer came in time, so a test that expects false can't tell the two apart here.
    bool publish(ClusterRegistration registration)
    {
        Calls<bool> written;
        directory->publish(std::move(registration), written.handler());
        return written.waitFor(1) && std::get<0>(written.last());
    }

    // Blocks like publish(). False also covers a registration that is no longer this instance's
    // own, as when the server has moved to another instance.
    bool unpublish(const QByteArray& systemId, const QByteArray& serverId)
    {
        Calls<bool> deleted;
        directory->unpublish(systemId, serverId, deleted.handler());
        return deleted.waitFor(1) && std::get<0>(deleted.last());
    }

    // A missing answer is reported with EXPECT, as the fatal ASSERT macros can't be used in a
    // function that returns a value.
    std::tuple<LookUpResult, std::optional<ClusterRegistration>> lookUp(
        const QByteArray& systemId, const QByteArray& serverId)
    {
        Calls<LookUpResult, std::optional<ClusterRegistration>> found;
        directory->lookUpServer(systemId, serverId, found.handler());
        EXPECT_TRUE(found.waitFor(1));
        return found.last();
    }

    std::tuple<LookUpResult, std::vector<ClusterRegistration>> lookUpDomain(const QByteArray& systemId)
    {
        Calls<LookUpResult, std::vector<ClusterRegistration>> found;
        directory->lookUpDomain(systemId, found.handler());
        EXPECT_TRUE(found.waitFor(1));
        return found.last();
    }

    // Filled in by the constructor body before the directory is built from it. Tests read it back
    // for limits such as maxMessageBytes.
    ClusterSettings settings;
    ClusterMetrics metrics;
    // The recorders are declared before the directory and the bus, so they are destroyed after the
    // objects that call their handlers.
    Calls<ClusterStatus> statuses;
    Calls<bool> subscriptions;
    Calls<ClusterMessage> received;
    std::unique_ptr<ClusterDirectory> directory;
    std::unique_ptr<ClusterBus> bus;
};

/** A connectionAck to instance `to`, with a source endpoint as the server's instance sets it. */
ClusterMessage ackTo(const QString& to, const QByteArray& sessionId, const QByteArray& payload = "ack")
{
    // `from` stays empty because the sending bus fills it in; a test that bypasses the bus has to
    // set it itself. The source endpoint is required, since decoding refuses an ack without one.
    ClusterMessage ack;
    ack.type = ClusterMessage::Type::connectionAck;
    ack.to = to;
    ack.sessionId = sessionId;
    ack.payload = payload;
    ack.sourceEndpoint = "198.51.100.7:40001";
    return ack;
}

/** A connectionRequested to instance `to` for server1 of system1. */
ClusterMessage requestTo(const QString& to, const QByteArray& sessionId, const QByteArray& payload)
{
    // No source endpoint is set: decoding refuses a request that carries one, and refuses one that
    // lacks the system or server id.
    ClusterMessage request;
    request.type = ClusterMessage::Type::connectionRequested;
    request.to = to;
    request.sessionId = sessionId;
    request.systemId = "system1";
    request.serverId = "server1";
    request.payload = payload;
    return request;
}

// Builds a registration with instanceId left empty, as the publishing directory supplies its own
// id. A test comparing a looked-up registration as a whole must therefore set instanceId on the
// expected value.
ClusterRegistration registration(const QByteArray& systemId, const QByteArray& serverId,
    std::vector<QString> endpoints = {"192.0.2.1:7001"}, bool listening = true)
{
    ClusterRegistration result;
    result.systemId = systemId;
    result.serverId = serverId;
    result.endpoints = std::move(endpoints);
    result.isListening = listening;
    result.connectionMethods = listening ? 5 : 0;
    return result;
}

// GoogleTest builds a new fixture for each test, so every test has its own server process and no
// keys carry over. Instances are locals of the test body and so are gone before m_server is
// destroyed.
class ClusterDirectoryTest: public ::testing::Test
{
protected:
    // Both the skip and a failed ASSERT in SetUp keep the test body from running, so the bodies
    // can rely on a running server.
    void SetUp() override
    {
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_server.start());
    }

    // Returns an instance that has already seen the store as reachable. The default lifetime of 30
    // seconds keeps expiry out of the way; tests that need a heartbeat to lapse or repeat quickly
    // pass one second.
    std::unique_ptr<Instance> instance(const QString& id, milliseconds ttl = seconds(30))
    {
        auto result = std::make_unique<Instance>(m_server.url(), id, ttl);
        EXPECT_TRUE(result->start()) << id.toStdString();
        return result;
    }

    /** A plain connection to the test's server. */
    std::unique_ptr<RedisConnection> raw()
    {
        QString error;
        auto connection = std::make_unique<RedisConnection>(
            *redis::RedisUrl::parse(m_server.url(), &error), RedisConnection::Options());
        Calls<RedisConnection::Status, QString> connected;
        connection->connect(connected.handler());
        EXPECT_TRUE(connected.waitFor(1));
        EXPECT_EQ(RedisConnection::Status::ok, std::get<0>(connected.last()));
        return connection;
    }

    // Sends one command and blocks for its reply, so the command has taken effect on the server
    // before the test goes on.
    static RedisReply run(RedisConnection* connection, std::vector<QByteArray> args)
    {
        Calls<RedisConnection::Status, RedisReply> reply;
        connection->execute(std::move(args), reply.handler());
        EXPECT_TRUE(reply.waitFor(1));
        EXPECT_EQ(RedisConnection::Status::ok, std::get<0>(reply.last()));
        return std::get<1>(reply.last());
    }

    vela::test::RedisServerProcess m_server;
};

} // namespace

// Covers the ordinary life of a registration across instances: publish, look up by server, by
// domain and by host name, replace, remove, and refusal of values that can't be stored.
TEST_F(ClusterDirectoryTest, registration_published_on_one_instance_is_found_from_another)
{
    auto a = instance("a:3345");
    auto b = instance("b:3345");

    ASSERT_TRUE(a->publish(registration("system1", "server-b", {"192.0.2.1:7001", "[2001:db8::1]:7002"})));
    ASSERT_TRUE(a->publish(registration("system1", "server-a", {}, /*listening*/ false)));
    ASSERT_TRUE(b->publish(registration("system2", "server-c")));

    const auto [result, found] = b->lookUp("system1", "server-b");
    ASSERT_EQ(LookUpResult::found, result);
    // The whole registration is compared, so both endpoints must come back in the order given, the
    // IPv6 one included. Only the instance id differs from what was published.
    ClusterRegistration expected = registration("system1", "server-b", {"192.0.2.1:7001", "[2001:db8::1]:7002"});
    expected.instanceId = "a:3345";
    EXPECT_EQ(expected, *found);

    // A domain answers with every live server of the system, in ascending server id.
    const auto [domainResult, servers] = b->lookUpDomain("system1");
    ASSERT_EQ(LookUpResult::found, domainResult);
    ASSERT_EQ(2u, servers.size());
    // server-b was published before server-a, so this order can't come from the order of
    // publishing.
    EXPECT_EQ("server-a", servers[0].serverId);
    EXPECT_FALSE(servers[0].isListening);
    EXPECT_EQ("server-b", servers[1].serverId);
    EXPECT_EQ("b:3345", std::get<1>(a->lookUp("system2", "server-c"))->instanceId);

    // Host names as resolvePeer reads them.
    struct HostCase
    {
        QByteArray hostName;
        QByteArray serverId; //< empty: not found
    };
    // The part before the dot names the server and the rest the system. For
    // "server-b.system1.extra" no such system exists, and an empty server part doesn't fall back
    // to the bare-system rule. The bare "system1" gives server-a although that server isn't
    // listening, so the choice goes by id alone.
    const HostCase hostCases[] = {
        {"server-b.system1", "server-b"},
        {"system1", "server-a"}, // a bare system id: the smallest server id
        {"server-x.system1", ""},
        {"server-b.system1.extra", ""},
        {".system1", ""},
        {"", ""},
    };
    for (const HostCase& c: hostCases)
    {
        Calls<LookUpResult, std::optional<ClusterRegistration>> answer;
        b->directory->lookUpHostName(c.hostName, answer.handler());
        ASSERT_TRUE(answer.waitFor(1));
        const auto [hostResult, hostFound] = answer.last();
        EXPECT_EQ(c.serverId.isEmpty() ? LookUpResult::notFound : LookUpResult::found, hostResult)
            << c.hostName.toStdString();
        EXPECT_EQ(c.serverId, hostFound ? hostFound->serverId : QByteArray()) << c.hostName.toStdString();
    }

    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("system1", "server-x")));
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUpDomain("system3")));
    // An empty system id is answered as not found, not as a store failure.
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("", "server-b")));

    // Publishing the same server again replaces its registration.
    ASSERT_TRUE(a->publish(registration("system1", "server-b", {"198.51.100.7:9000"})));
    EXPECT_EQ(std::vector<QString>{"198.51.100.7:9000"},
        std::get<1>(b->lookUp("system1", "server-b"))->endpoints);

    ASSERT_TRUE(a->unpublish("system1", "server-b"));
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("system1", "server-b")));
    // The one left is server-a; removing server-b must not touch the other servers of the system.
    EXPECT_EQ(1u, std::get<1>(b->lookUpDomain("system1")).size());

    // A registration that cannot be stored is refused.
    EXPECT_FALSE(a->publish(registration("system1", QByteArray(300, 'x'))));
    // An endpoint with a space is refused at publishing; decoding a stored value refuses such an
    // endpoint as well.
    EXPECT_FALSE(a->publish(registration("system1", "server-d", {"two words"})));
    EXPECT_GT(a->metrics.roundTripCount(), 0u);
}

// A registration is live only as long as its instance's heartbeat key exists. The test waits for
// the server's own expiry event instead of sleeping, then checks that look-ups ignore and clean up
// what the dead instance left behind.
TEST_F(ClusterDirectoryTest, registrations_of_an_instance_that_stops_heart_beating_expire)
{
    auto conn = raw();
    // Key events are off by default in Redis. E turns on the __keyevent@<db>__ channels and x the
    // expired events; without both, the wait below would time out.
    run(conn.get(), {"CONFIG", "SET", "notify-keyspace-events", "Ex"});
    // Declared before the connection that calls them, so that they outlive it.
    Calls<QByteArray, QByteArray> expired;
    Calls<RedisConnection::Status> subscribed;
    auto events = raw();
    events->subscribe({"__keyevent@0__:expired"}, expired.handler(), subscribed.handler());
    ASSERT_TRUE(subscribed.waitFor(1));
    ASSERT_EQ(RedisConnection::Status::ok, std::get<0>(subscribed.last()));

    // One second is the lifetime of the heartbeat key, so the expiry comes soon after the
    // heartbeat stops.
    auto a = instance("a:3345", seconds(1));
    auto b = instance("b:3345", seconds(1));
    ASSERT_TRUE(a->publish(registration("system1", "server1")));
    ASSERT_EQ(LookUpResult::found, std::get<0>(b->lookUp("system1", "server1")));

    // A crash: no unpublish, the heartbeat just stops. B's heartbeat goes on.
    a->directory->stopHeartbeat();
    ASSERT_TRUE(expired.waitFor(1));
    // The message of an expired event is the key's name. B uses the same short lifetime but keeps
    // beating, so the key that lapsed has to be A's.
    EXPECT_EQ(ClusterDirectory::heartbeatKey("a:3345"), std::get<1>(expired.last()));

    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("system1", "server1")));
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUpDomain("system1")));
    // The look-up removed the stale registration.
    EXPECT_EQ(RedisReply::Type::nil,
        run(conn.get(), {"HGET", ClusterDirectory::systemKey("system1"), "server1"}).type);
}

// The heartbeat key depends only on the instance id, so once the second run is beating, that key
// alone can't show that server1 belongs to the first run. Look-ups must still leave server1 out.
TEST_F(ClusterDirectoryTest, registrations_of_an_earlier_run_of_the_same_instance_are_gone)
{
    auto b = instance("b:3345");
    auto a = instance("a:3345");
    ASSERT_TRUE(a->publish(registration("system1", "server1")));
    ASSERT_TRUE(a->publish(registration("system1", "server2")));
    ASSERT_EQ(LookUpResult::found, std::get<0>(b->lookUp("system1", "server1")));

    // Killed and started again at once under the same id (the default id is host and port):
    // only what the new run publishes is there.
    a.reset();
    auto again = instance("a:3345");
    // server2 is published by both runs with different endpoints, so the check below can tell
    // which run's entry is returned.
    ASSERT_TRUE(again->publish(registration("system1", "server2", {"192.0.2.9:9000"})));
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("system1", "server1")));
    const auto [result, servers] = b->lookUpDomain("system1");
    ASSERT_EQ(LookUpResult::found, result);
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ(std::vector<QString>{"192.0.2.9:9000"}, servers[0].endpoints);
}

// Two instances publish the same server, as when it reconnects elsewhere. The later publish wins,
// and the former owner can't remove what is now another instance's entry.
TEST_F(ClusterDirectoryTest, server_moved_to_another_instance_survives_the_old_instance_unpublish)
{
    auto a = instance("a:3345");
    auto b = instance("b:3345");
    auto c = instance("c:3345");

    ASSERT_TRUE(a->publish(registration("system1", "server1", {"192.0.2.1:1000"})));
    ASSERT_TRUE(c->publish(registration("system1", "server1", {"192.0.2.3:3000"})));
    // Reading from B, which published neither entry, shows what the store holds and not what A or
    // C keep locally.
    auto found = std::get<1>(b->lookUp("system1", "server1"));
    ASSERT_TRUE(found);
    EXPECT_EQ("c:3345", found->instanceId);

    // A learns late that the server's old connection closed.
    EXPECT_FALSE(a->unpublish("system1", "server1"));
    // The refused unpublish must leave C's entry as it was, endpoints included.
    found = std::get<1>(b->lookUp("system1", "server1"));
    ASSERT_TRUE(found);
    EXPECT_EQ("c:3345", found->instanceId);
    EXPECT_EQ(std::vector<QString>{"192.0.2.3:3000"}, found->endpoints);

    // C's own unpublish removes it.
    EXPECT_TRUE(c->unpublish("system1", "server1"));
    EXPECT_EQ(LookUpResult::notFound, std::get<0>(b->lookUp("system1", "server1")));
}

// Covers an instance that writes its registrations again after its heartbeat key was lost, while
// one of its servers has meanwhile moved. The rewrite must bring back server2 without overwriting
// C's newer server1.
TEST_F(ClusterDirectoryTest, republishing_an_older_registration_keeps_the_newer_one)
{
    auto conn = raw();
    // E selects the key event channels and $ the string commands, so every SET is announced on the
    // `set` channel with the key's name as its message.
    run(conn.get(), {"CONFIG", "SET", "notify-keyspace-events", "E$"});
    Calls<QByteArray, QByteArray> sets;
    Calls<RedisConnection::Status> subscribed;
    auto events = raw();
    events->subscribe({"__keyevent@0__:set"}, sets.handler(), subscribed.handler());
    ASSERT_TRUE(subscribed.waitFor(1));

    auto a = instance("a:3345", seconds(1));
    auto c = instance("c:3345", seconds(1));
    ASSERT_TRUE(a->publish(registration("system1", "server1", {"192.0.2.1:1000"})));
    ASSERT_TRUE(a->publish(registration("system1", "server2", {"192.0.2.1:1001"})));
    ASSERT_TRUE(c->publish(registration("system1", "server1", {"192.0.2.3:3000"})));

    // A's heartbeat key vanishes (as after a stall): its next heartbeat writes its registrations
    // again, pipelined before the heartbeat after it.
    run(conn.get(), {"DEL", ClusterDirectory::heartbeatKey("a:3345")});
    // Taken after the DEL was answered, so heartbeats recorded before the key was removed don't
    // count.
    const std::size_t before = sets.size();
    // Counts only the SETs of A's heartbeat key since `before`. C beats as well and its SETs
    // arrive on the same channel, so the number of events alone would not do.
    auto heartbeatsOfA = [&]()
    {
        std::size_t count = 0;
        const auto calls = sets.calls();
        for (std::size_t i = before; i < calls.size(); ++i)
            count += std::get<1>(calls[i]) == ClusterDirectory::heartbeatKey("a:3345") ? 1 : 0;
        return count;
    };
    // Waits for one more event per pass until A has beaten twice. If `before` is 5 and the sixth
    // event is C's, the count stays 0 and the loop waits for the seventh. One heartbeat isn't
    // enough: the first finds the key missing, and only the second proves that the rewrites queued
    // ahead of it were carried out.
    for (std::size_t n = before + 1; heartbeatsOfA() < 2; ++n)
        ASSERT_TRUE(sets.waitFor(n));
    // Both of A's registrations are counted as written again, even though the one for server1
    // leaves the newer entry in place.
    EXPECT_EQ(2u, a->metrics.value(ClusterCounter::republishedRegistrations));

    const auto [result, servers] = c->lookUpDomain("system1");
    ASSERT_EQ(LookUpResult::found, result);
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ("c:3345", servers[0].instanceId); // the newer registration of server1 stayed
    EXPECT_EQ("a:3345", servers[1].instanceId); // server2 is back
}

// Follows one instance through loss and return of the store. The restarted server is empty, so
// whatever is found afterwards was written again from the instance's local registrations.
TEST_F(ClusterDirectoryTest, store_restarted_degrades_then_republishes_every_local_registration)
{
    auto a = instance("a:3345");
    ASSERT_TRUE(a->startBus());
    ASSERT_TRUE(a->publish(registration("system1", "server1")));
    ASSERT_TRUE(a->publish(registration("system1", "server2")));
    EXPECT_TRUE(a->directory->status().text.isEmpty());

    m_server.kill();
    ASSERT_TRUE(a->waitForStatus(false));
    EXPECT_EQ("degraded: cluster store unreachable", a->directory->status().text);

    // While degraded: look-ups answer as not found and are counted; changes are kept locally.
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(a->lookUp("system1", "server1")));
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(a->lookUpDomain("system1")));
    // One for the server look-up and one for the domain look-up above.
    EXPECT_EQ(2u, a->metrics.value(ClusterCounter::lookUpsWhileUnreachable));
    // False says only that the store wasn't written. The change is still kept locally: server3 is
    // added and server2 dropped, which is what the store gets after the reconnect.
    EXPECT_FALSE(a->publish(registration("system1", "server3")));
    EXPECT_FALSE(a->unpublish("system1", "server2"));
    Calls<RedisConnection::Status, RedisReply> refused;
    a->directory->execute({"PING"}, refused.handler());
    ASSERT_TRUE(refused.waitFor(1));
    // A raw command isn't queued for later but is answered at once as not connected.
    EXPECT_EQ(RedisConnection::Status::notConnected, std::get<0>(refused.last()));

    ASSERT_TRUE(m_server.start()); // empty: nothing is saved
    ASSERT_TRUE(a->waitForStatus(true));
    EXPECT_GE(a->metrics.value(ClusterCounter::storeConnections), 2u);
    // Three servers were published in all and one was withdrawn while degraded, which leaves
    // server1 and server3 to write again.
    EXPECT_EQ(2u, a->metrics.value(ClusterCounter::republishedRegistrations));

    auto b = instance("b:3345");
    const auto [result, servers] = b->lookUpDomain("system1");
    ASSERT_EQ(LookUpResult::found, result);
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ("server1", servers[0].serverId);
    EXPECT_EQ("server3", servers[1].serverId);

    // The bus subscribes again too: lost, then back.
    ASSERT_TRUE(a->subscriptions.waitFor(3));
    // Entry 0 is the success that startBus() waited for, entry 1 the loss when the server was
    // killed, and entry 2 the new subscription.
    EXPECT_FALSE(std::get<0>(a->subscriptions.calls()[1]));
    EXPECT_TRUE(std::get<0>(a->subscriptions.calls()[2]));
    const ClusterMessage ack = ackTo("a:3345", "session");
    Calls<bool> sent;
    // B's bus was not started: sending needs no inbox subscription of one's own, only one at the
    // receiver.
    b->bus->send(ack, sent.handler());
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_TRUE(std::get<0>(sent.last()));
    ASSERT_TRUE(a->received.waitFor(1));
    EXPECT_EQ("b:3345", std::get<0>(a->received.last()).from);
}

// Covers a store that keeps the connection open but stops answering, so no disconnect reports the
// loss and the directory has to notice by itself.
TEST_F(ClusterDirectoryTest, silent_store_is_given_up_and_reconnected)
{
    auto a = instance("a:3345", seconds(1));
    ASSERT_TRUE(a->publish(registration("system1", "server1")));

    // The store answers nobody for a while (as behind a partition, with the connection still
    // open): the unanswered heartbeat gives the connection up, and a look-up waiting on it ends.
    auto conn = raw();
    Calls<LookUpResult, std::optional<ClusterRegistration>> waiting;
    // The pause of 3000 ms is longer than the one-second lifetime, so a heartbeat goes unanswered
    // while it lasts. The look-up is issued after the pause has begun and therefore can't be
    // answered before the connection is given up.
    run(conn.get(), {"CLIENT", "PAUSE", "3000", "ALL"});
    a->directory->lookUpServer("system1", "server1", waiting.handler());
    ASSERT_TRUE(a->waitForStatus(false));
    ASSERT_TRUE(waiting.waitFor(1));
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(waiting.last()));

    ASSERT_TRUE(a->waitForStatus(true));
    // The registration is available again without a second publish() by the test.
    EXPECT_EQ(LookUpResult::found, std::get<0>(a->lookUp("system1", "server1")));
}

// Starting without a store must not fail or block. What is published meanwhile is kept and written
// once the store appears.
TEST_F(ClusterDirectoryTest, unreachable_store_at_start_is_degraded_until_it_comes)
{
    m_server.kill();
    // Built directly because the instance() helper expects the store to be reachable.
    Instance a(m_server.url(), "a:3345", seconds(30));
    a.directory->start();
    a.directory->publish(registration("system1", "server1"));
    EXPECT_FALSE(a.directory->status().reachable);
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(a.lookUp("system1", "server1")));

    ASSERT_TRUE(m_server.start());
    ASSERT_TRUE(a.waitForStatus(true));
    auto b = instance("b:3345");
    // B reads from the store, so finding the server shows that the early publish was written after
    // the connection came up.
    EXPECT_EQ(LookUpResult::found, std::get<0>(b->lookUp("system1", "server1")));
}

// With a cap of 4 and ten look-ups issued together, four go to the store and six are refused at
// once. A refused look-up still calls its handler, so ten answers arrive in all.
TEST_F(ClusterDirectoryTest, pending_operations_are_capped_and_counted)
{
    QString error;
    // Set up by hand because Instance takes no cap as an argument.
    ClusterSettings settings;
    settings.redisUrl = redis::RedisUrl::parse(m_server.url(), &error);
    settings.instanceId = "a:3345";
    settings.maxPendingOperations = 4;
    ClusterMetrics metrics;
    ClusterDirectory directory(settings, &metrics);
    Calls<ClusterStatus> statuses;
    directory.setStatusHandler(statuses.handler());
    directory.start();
    ASSERT_TRUE(statuses.waitFor(1));

    // Issued from the directory's thread in one go, so that none is answered in between.
    Calls<LookUpResult, std::optional<ClusterRegistration>> answers;
    // The lambda captures locals by reference, which holds because the test waits for all ten
    // answers before it leaves the scope.
    directory.getAioThread()->post(
        [&]()
        {
            for (int i = 0; i < 10; ++i)
                directory.lookUpServer("system1", "server1", answers.handler());
        });
    ASSERT_TRUE(answers.waitFor(10));
    std::size_t refused = 0;
    for (const auto& call: answers.calls())
    {
        const LookUpResult result = std::get<0>(call);
        // Nothing was published, so a look-up that reaches the store ends as notFound. Any other
        // result, such as an unreachable store, is a failure.
        EXPECT_TRUE(result == LookUpResult::notFound || result == LookUpResult::tooManyPending);
        refused += result == LookUpResult::tooManyPending ? 1 : 0;
    }
    EXPECT_EQ(6u, refused);
    EXPECT_EQ(6u, metrics.value(ClusterCounter::refusedOperations));
}

// ------------------------------------------------------------------------------------------ bus

TEST_F(ClusterDirectoryTest, bus_carries_a_forwarded_request_and_its_ack_back)
{
    auto a = instance("a:3345");
    auto b = instance("b:3345");
    ASSERT_TRUE(a->startBus());
    ASSERT_TRUE(b->startBus());
    auto& atA = a->received;
    auto& atB = b->received;

    // The explicit length keeps the zero bytes; built from the literal alone, the payload would
    // end at its first byte.
    const ClusterMessage request = requestTo("b:3345", "session-1", QByteArray("\x00\x01\xf0\x00", 4));
    Calls<bool> sent;
    a->bus->send(request, sent.handler());
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_TRUE(std::get<0>(sent.last()));
    ASSERT_TRUE(atB.waitFor(1));
    // What arrives must equal what was sent except for `from`, which the sending bus sets.
    ClusterMessage expected = request;
    expected.from = "a:3345";
    EXPECT_EQ(expected, std::get<0>(atB.last()));

    ClusterMessage ack = ackTo("a:3345", "session-1");
    ack.from = "forged:1"; // the sender is always the sending instance
    Calls<bool> acked;
    b->bus->send(ack, acked.handler());
    ASSERT_TRUE(acked.waitFor(1));
    EXPECT_TRUE(std::get<0>(acked.last()));
    ASSERT_TRUE(atA.waitFor(1));
    EXPECT_EQ("b:3345", std::get<0>(atA.last()).from);
    EXPECT_EQ("ack", std::get<0>(atA.last()).payload);

    // No instance listens there: a forwarding failure.
    ClusterMessage lost = ack;
    lost.to = "gone:3345";
    Calls<bool> failed;
    b->bus->send(lost, failed.handler());
    ASSERT_TRUE(failed.waitFor(1));
    EXPECT_FALSE(std::get<0>(failed.last()));
    // The ack that arrived and the message to the missing instance are counted apart, one each.
    // The request isn't in B's numbers, since A sent it and each instance has its own metrics.
    EXPECT_EQ(1u, b->metrics.value(ClusterCounter::forwardingFailures));
    EXPECT_EQ(1u, b->metrics.value(ClusterCounter::forwardedMessages));
}

TEST_F(ClusterDirectoryTest, bus_given_up_subscribes_again_and_receives)
{
    auto a = instance("a:3345");
    auto b = instance("b:3345");
    ASSERT_TRUE(a->startBus());
    ASSERT_TRUE(b->startBus());

    // As when the directory's connection to the store stopped answering: the inbox's connection
    // is given up too, and the inbox is subscribed again on a new one.
    b->bus->resubscribe("test");
    ASSERT_TRUE(b->subscriptions.waitFor(3));
    // As after a store restart, the record reads subscribed, lost, subscribed; waiting for the
    // third entry ensures the new subscription is in place before A sends.
    EXPECT_FALSE(std::get<0>(b->subscriptions.calls()[1]));
    EXPECT_TRUE(std::get<0>(b->subscriptions.calls()[2]));

    const ClusterMessage request = requestTo("b:3345", "session-1", "indication");
    Calls<bool> sent;
    a->bus->send(request, sent.handler());
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_TRUE(std::get<0>(sent.last())) << "one subscriber, on the new connection";
    ASSERT_TRUE(b->received.waitFor(1));
    EXPECT_EQ("session-1", std::get<0>(b->received.last()).sessionId);
}

// Raw bytes are published straight to B's inbox, past the checks and the sender that a sending bus
// would apply. Each bad message must be dropped and counted, and the inbox must go on working
// afterwards.
TEST_F(ClusterDirectoryTest, bus_refuses_malformed_and_misaddressed_messages)
{
    auto b = instance("b:3345");
    ASSERT_TRUE(b->startBus());
    auto& atB = b->received;

    ClusterMessage valid = ackTo("b:3345", "s", "p");
    // Set by hand, since no bus sends this message and decoding refuses an empty sender.
    valid.from = "a:3345";
    ClusterMessage misaddressed = valid;
    misaddressed.to = "c:3345";
    ClusterMessage oversized = valid;
    // The payload alone is one byte over the limit, so the encoded message exceeds it whatever the
    // other fields take up.
    oversized.payload = QByteArray(static_cast<int>(b->settings.maxMessageBytes) + 1, 'x');

    const std::vector<QByteArray> refused{
        "garbage",
        QByteArray(),
        valid.encode().left(10),
        valid.encode() + "x",
        misaddressed.encode(),
        oversized.encode(),
    };
    auto conn = raw();
    const QByteArray inbox = ClusterBus::inboxChannel("b:3345");
    // PUBLISH returns the number of subscribers reached. A reply of 1 shows that the bytes got to
    // B, so it is the bus that drops them.
    for (const QByteArray& payload: refused)
        EXPECT_EQ(1, run(conn.get(), {"PUBLISH", inbox, payload}).integer);
    // Sent last on the same connection. Redis keeps the order of such messages, so once this one
    // has arrived, the six before it have been delivered and the counts below can be checked
    // without a further wait.
    EXPECT_EQ(1, run(conn.get(), {"PUBLISH", inbox, valid.encode()}).integer);

    ASSERT_TRUE(atB.waitFor(1));
    EXPECT_EQ(valid, std::get<0>(atB.last()));
    EXPECT_EQ(refused.size(), b->metrics.value(ClusterCounter::malformedMessages));
    EXPECT_EQ(1u, atB.size());
}

} // namespace vela::hpm::cluster::test

namespace vela::hpm::cluster::test {

// After the bus and then the directory have been stopped, each operation must still call its
// handler, and with a failure. A caller waiting for its answer would otherwise hang.
TEST_F(ClusterDirectoryTest, operations_after_stop_complete_with_a_failure)
{
    auto a = instance("a:3345");
    ASSERT_TRUE(a->startBus());
    a->bus->pleaseStopSync();
    a->directory->pleaseStopSync();

    Calls<bool> written;
    a->directory->publish(registration("system1", "server-a"), written.handler());
    Calls<bool> deleted;
    a->directory->unpublish("system1", "server-a", deleted.handler());
    Calls<LookUpResult, std::optional<ClusterRegistration>> found;
    a->directory->lookUpServer("system1", "server-a", found.handler());
    Calls<LookUpResult, std::vector<ClusterRegistration>> domain;
    a->directory->lookUpDomain("system1", domain.handler());
    Calls<RedisConnection::Status, RedisReply> executed;
    a->directory->execute({"PING"}, executed.handler());
    Calls<bool> sent;
    ClusterMessage message;
    message.type = ClusterMessage::Type::connectionAck;
    message.to = "b:3345";
    message.sessionId = "session";
    message.payload = "ack";
    a->bus->send(message, sent.handler());

    // These waits are the point of the test: a dropped handler would show up here as a timeout.
    ASSERT_TRUE(written.waitFor(1));
    EXPECT_FALSE(std::get<0>(written.last()));
    ASSERT_TRUE(deleted.waitFor(1));
    EXPECT_FALSE(std::get<0>(deleted.last()));
    ASSERT_TRUE(found.waitFor(1));
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(found.last()));
    ASSERT_TRUE(domain.waitFor(1));
    EXPECT_EQ(LookUpResult::storeUnreachable, std::get<0>(domain.last()));
    ASSERT_TRUE(executed.waitFor(1));
    // A stopped directory answers `interrupted`, unlike a running one without a store, which
    // answers `notConnected`.
    EXPECT_EQ(RedisConnection::Status::interrupted, std::get<0>(executed.last()));
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_FALSE(std::get<0>(sent.last()));
}

} // namespace vela::hpm::cluster::test
