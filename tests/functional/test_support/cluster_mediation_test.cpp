// Connect sessions across the instances of a cluster: whole mediators in the test process on one
// redis-server of the test's own, an emulated server registered on one instance and a client
// that asks another, through the complete UDT rendezvous.

#include <chrono>
#include <memory>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QUuid>

#include "platform/hpm/api/connection_ack_request.h"
#include "platform/redis/redis_connection.h"
#include "platform/stun/message_serializer.h"
#include "src/cluster/cluster_bus.h"
#include "src/cluster/cluster_message.h"
#include "src/test_support/connecting_peer.h"
#include "tests/support/recorded_calls.h"
#include "src/test_support/mediator_functional_test.h"
#include "tests/functional/test_support/statistics_rows.h"
#include "tests/support/blocking_http.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::test {

namespace {

using namespace std::chrono;
using Action = MediaServerEmulator::ActionToTake;
constexpr auto kDeadline = seconds(60);

QByteArray newSessionId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

/** The value of a metric without labels on the instance's page; -1 when absent. */
long long metric(const MediatorFunctionalTest& instance, const QByteArray& name)
{
    const QByteArray page = vela::test::blockingHttpGet(instance.httpEndpoint(), "/metrics");
    const int at = page.indexOf("\n" + name + " ");
    if (at < 0)
        return -1;
    const int start = at + name.size() + 2;
    return page.mid(start, page.indexOf('\n', start) - start).toLongLong();
}

bool waitReady(const MediatorFunctionalTest& instance)
{
    return vela::test::waitForHttpAnswer(instance.httpEndpoint(), "/ready",
        [](const QByteArray& answer) { return answer.startsWith("HTTP/1.1 200"); }, kDeadline);
}

class ClusterMediation: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_redis.start());
        for (const char* id: {"A", "B", "C"})
        {
            auto instance = std::make_unique<MediatorFunctionalTest>();
            instance->addArg("-cluster/redisUrl", m_redis.url().toLatin1().constData());
            instance->addArg("-cluster/instanceId", id);
            instance->addArg("-cluster/registrationTtl", "3s");
            instance->addArg("-log/logLevel", "DEBUG");
            // Shorter than the client's retransmissions last, so that a silent server is seen.
            instance->addArg("-cloudConnect/connectionAckAwaitTimeout", "2s");
            for (const auto& [name, value]: extraArgs())
                instance->addArg(name, value);
            m_instances.push_back(std::move(instance));
        }
        // One cloud: every instance knows the system.
        m_system = a().addRandomSystem();
        b().addSystem(m_system);
        c().addSystem(m_system);
        for (auto& instance: m_instances)
        {
            ASSERT_TRUE(instance->startAndWaitUntilStarted());
            ASSERT_TRUE(waitReady(*instance));
        }
    }

    /** Settings every instance gets besides the common ones. */
    virtual std::vector<std::pair<const char*, const char*>> extraArgs() const { return {}; }

    void TearDown() override
    {
        // Servers and clients go before the instances.
        m_servers.clear();
        m_instances.clear();
    }

    /** A server that listens through `instance` and goes through the rendezvous once acked. */
    MediaServerEmulator& listeningServer(MediatorFunctionalTest& instance, QByteArray serverId = {})
    {
        auto server = serverId.isEmpty()
            ? instance.addRandomServer(m_system) : instance.addServer(m_system, serverId);
        EXPECT_TRUE(server);
        server->setConnectionAckResponseHandler([](api::ResultCode) { return Action::proceedWithConnection; });
        EXPECT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));
        m_servers.push_back(std::move(server));
        return *m_servers.back();
    }

    /** A listening server on `instance` that never acks; each indication is noted in m_indications. */
    MediaServerEmulator& silentServer(MediatorFunctionalTest& instance)
    {
        MediaServerEmulator& silent = listeningServer(instance);
        silent.setOnConnectionRequestedHandler(
            [indicated = m_indications.handler()](api::ConnectionRequestedEvent event)
            {
                indicated(event.connectSessionId);
                return Action::ignoreIndication;
            });
        return silent;
    }

    ConnectingPeer::Result connect(
        const MediatorFunctionalTest& instance, const QByteArray& hostName, const QByteArray& sessionId)
    {
        ConnectingPeer peer(instance.stunEndpoint());
        peer.setUdpRetransmissionTimeout(milliseconds(100));
        peer.setStepHandler(
            [](const ConnectingPeer::Step& step)
            {
                std::cerr << "step " << step.name.toStdString() << " " << step.succeeded << " "
                    << step.details.toStdString() << std::endl;
            });
        return peer.connect(hostName, sessionId);
    }

    MediatorFunctionalTest& a() { return *m_instances[0]; }
    MediatorFunctionalTest& b() { return *m_instances[1]; }
    MediatorFunctionalTest& c() { return *m_instances[2]; }

    vela::test::RedisServerProcess m_redis;
    std::vector<std::unique_ptr<MediatorFunctionalTest>> m_instances;
    AbstractCloudDataProvider::System m_system;
    std::vector<std::unique_ptr<MediaServerEmulator>> m_servers;
    /** Session ids of the indications that silent servers got; outlives the servers. */
    vela::test::RecordedCalls<QByteArray> m_indications;
};

} // namespace

TEST_F(ClusterMediation, client_on_one_instance_reaches_a_server_on_another_through_the_rendezvous)
{
    MediaServerEmulator& server = listeningServer(b());

    const QByteArray sessionId = newSessionId();
    const ConnectingPeer::Result result = connect(a(), server.fullName(), sessionId);
    ASSERT_EQ(api::ResultCode::ok, result.connectResultCode);
    EXPECT_EQ(server.fullName(), result.connectResponse.destinationHostFullName);
    // The rendezvous needs the ack's source (the server's UDP socket, as B saw it) in the answer.
    EXPECT_TRUE(result.udtConnected);
    ASSERT_TRUE(result.synSessionId);
    EXPECT_EQ(sessionId, *result.synSessionId);
    EXPECT_TRUE(result.tunnelConnectionChosenAnswered);
    EXPECT_EQ(api::ResultCode::ok, result.connectionResultCode);

    // One row, on the client's instance.
    ASSERT_TRUE(waitForStatisticsRows(a().dataDir(), 1));
    EXPECT_EQ(1, metric(a(), "connection_mediator_cluster_forwarded_sessions_total"));
    EXPECT_EQ(0, metric(b(), "connection_mediator_cluster_forwarded_sessions_total"));
    b().stop();
    a().stop();
    EXPECT_EQ(1, countStatisticsRows(a().dataDir()));
    EXPECT_EQ(0, countStatisticsRows(b().dataDir()));
}

TEST_F(ClusterMediation, failures_reach_the_client_as_on_one_instance)
{
    // A server that ignores the indication: no reply from server, after the same ack wait.
    MediaServerEmulator& silent = listeningServer(b());
    silent.setOnConnectionRequestedHandler([](api::ConnectionRequestedEvent) { return Action::ignoreIndication; });
    EXPECT_EQ(api::ResultCode::noReplyFromServer, connect(a(), silent.fullName(), newSessionId()).connectResultCode);

    // Nobody holds the name.
    EXPECT_EQ(api::ResultCode::notFound,
        connect(a(), "nobody." + m_system.id, newSessionId()).connectResultCode);

    // The server's connection to B goes: gone from every instance's view, then not found.
    MediaServerEmulator& leaving = listeningServer(b());
    const QByteArray name = leaving.fullName();
    m_servers.pop_back();
    const auto deadline = steady_clock::now() + kDeadline;
    api::ResultCode code = api::ResultCode::ok;
    while (code != api::ResultCode::notFound && steady_clock::now() < deadline)
        code = connect(a(), name, newSessionId()).connectResultCode;
    EXPECT_EQ(api::ResultCode::notFound, code);
}

TEST_F(ClusterMediation, ack_relayed_by_an_instance_the_session_did_not_ask_is_ignored)
{
    // The server on B never acks; meanwhile "C" relays an ack for the session: A drops it, and
    // the client gets what the silent server gives.
    MediaServerEmulator& silent = silentServer(b());

    const QByteArray sessionId = newSessionId();
    ConnectingPeer::Result result;
    std::thread client([&]() { result = connect(a(), silent.fullName(), sessionId); });
    ASSERT_TRUE(m_indications.waitFor(1));

    api::ConnectionAckRequest ack;
    ack.connectSessionId = sessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.66:4000")};
    vela::stun::Message stun(vela::stun::Header(
        vela::stun::MessageClass::request, api::ConnectionAckRequest::kMethod));
    ack.serialize(&stun);
    cluster::ClusterMessage forged;
    forged.type = cluster::ClusterMessage::Type::connectionAck;
    forged.from = "C";
    forged.to = "A";
    forged.sessionId = sessionId;
    forged.sourceEndpoint = "192.0.2.66:4000";
    forged.overUdp = true;
    vela::stun::MessageSerializer::serializeDatagram(stun, &forged.payload);

    QString error;
    redis::RedisConnection raw(*redis::RedisUrl::parse(m_redis.url(), &error), redis::RedisConnection::Options());
    vela::test::RecordedCalls<redis::RedisConnection::Status, QString> connected;
    vela::test::RecordedCalls<redis::RedisConnection::Status, redis::RedisReply> published;
    raw.connect(connected.handler());
    ASSERT_TRUE(connected.waitFor(1));
    raw.execute({"PUBLISH", cluster::ClusterBus::inboxChannel("A"), forged.encode()}, published.handler());
    ASSERT_TRUE(published.waitFor(1));
    EXPECT_EQ(1, std::get<1>(published.last()).integer) << "A's inbox took it";

    client.join();
    EXPECT_EQ(api::ResultCode::noReplyFromServer, result.connectResultCode);
    raw.pleaseStopSync();
}

namespace {

/** Every instance remembers one forwarded session at most. */
class ClusterMediationCapped: public ClusterMediation
{
protected:
    std::vector<std::pair<const char*, const char*>> extraArgs() const override
    {
        return {{"-cluster/maxForwardedSessions", "1"}};
    }
};

} // namespace

TEST_F(ClusterMediationCapped, sessions_beyond_the_forwarded_cap_are_refused_by_the_server_instance)
{
    // The first session's server never acks, so B remembers it while the second one comes.
    MediaServerEmulator& silent = silentServer(b());
    MediaServerEmulator& other = listeningServer(b());

    ConnectingPeer::Result first;
    std::thread client([&]() { first = connect(a(), silent.fullName(), newSessionId()); });
    ASSERT_TRUE(m_indications.waitFor(1));

    // B takes no second session: its server hears nothing, and the client is told at once.
    const ConnectingPeer::Result second = connect(a(), other.fullName(), newSessionId());
    EXPECT_EQ(api::ResultCode::otherLogicError, second.connectResultCode);
    client.join();
    EXPECT_EQ(api::ResultCode::noReplyFromServer, first.connectResultCode);
}

TEST_F(ClusterMediation, server_that_moves_is_reached_on_its_new_instance)
{
    MediaServerEmulator& first = listeningServer(b());
    const QByteArray serverId = first.serverId();
    ASSERT_EQ(api::ResultCode::ok, connect(a(), first.fullName(), newSessionId()).connectResultCode);

    // The same server registers on C; B has not seen its old connection go yet.
    MediaServerEmulator& moved = listeningServer(c(), serverId);
    const ConnectingPeer::Result result = connect(a(), moved.fullName(), newSessionId());
    EXPECT_EQ(api::ResultCode::ok, result.connectResultCode);
    EXPECT_TRUE(result.udtConnected);
}

TEST_F(ClusterMediation, store_restart_leaves_local_sessions_alone_and_forwarding_resumes)
{
    MediaServerEmulator& local = listeningServer(a());
    MediaServerEmulator& remote = listeningServer(b());
    ASSERT_EQ(api::ResultCode::ok, connect(a(), remote.fullName(), newSessionId()).connectResultCode);

    m_redis.kill();
    // Local sessions go on; a server of another instance cannot be found meanwhile.
    const ConnectingPeer::Result here = connect(a(), local.fullName(), newSessionId());
    EXPECT_EQ(api::ResultCode::ok, here.connectResultCode);
    EXPECT_TRUE(here.udtConnected);
    EXPECT_EQ(api::ResultCode::notFound, connect(a(), remote.fullName(), newSessionId()).connectResultCode);

    ASSERT_TRUE(m_redis.start());
    for (auto& instance: m_instances)
        ASSERT_TRUE(waitReady(*instance));
    const ConnectingPeer::Result again = connect(a(), remote.fullName(), newSessionId());
    EXPECT_EQ(api::ResultCode::ok, again.connectResultCode);
    EXPECT_TRUE(again.udtConnected);
    EXPECT_EQ(api::ResultCode::ok, again.connectionResultCode);
}

} // namespace vela::hpm::test
