// Two whole mediators run from exec() in one process on one redis-server of the test's own, so
// that the thread sanitizer sees the cluster node, the registry and the status pages together.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/hpm/api/client_bind_request.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "platform/hpm/api/resolve_peer_response.h"
#include "tests/functional/mediator_runner.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/support/blocking_http.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::test {

namespace {

/** Whether `runner`'s /metrics page shows `line` (a whole line) within 30 s. */
bool waitForMetric(const MediatorRunner& runner, const char* line)
{
    return vela::test::waitForMetricLine(runner.httpEndpoint(), line, std::chrono::seconds(30));
}

/** A redis-server of the test's own and two running instances on it, A and B. */
class ClusterInProcess: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_redis.start());
        const std::string url = m_redis.url().toStdString();
        m_a = std::make_unique<MediatorRunner>(
            std::vector<std::string>{"-cluster/redisUrl", url, "-cluster/instanceId", "A"});
        m_b = std::make_unique<MediatorRunner>(
            std::vector<std::string>{"-cluster/redisUrl", url, "-cluster/instanceId", "B"});
        ASSERT_TRUE(m_a->start());
        ASSERT_TRUE(m_b->start());
    }

    vela::test::RedisServerProcess m_redis;
    std::unique_ptr<MediatorRunner> m_a;
    std::unique_ptr<MediatorRunner> m_b;
};

} // namespace

TEST_F(ClusterInProcess, registrations_come_and_go_while_the_other_instance_resolves)
{
    MediatorRunner& a = *m_a;
    MediatorRunner& b = *m_b;
    // A registration that B takes before its store connection is up is published once it is,
    // not before B answers it: the rounds start when both instances reach the store.
    for (const MediatorRunner* runner: {&a, &b})
        ASSERT_TRUE(waitForMetric(*runner, "connection_mediator_cluster_store_reachable 1"));

    UdpStunClient client;
    api::ResolvePeerRequest resolve;
    resolve.hostName = "srv.sys";
    for (int round = 0; round < 20; ++round)
    {
        TcpStunPeer server;
        ASSERT_TRUE(server.connect(b.stunEndpoint()));
        ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
        const auto found = client.request(a.stunEndpoint(), resolve.toMessage());
        ASSERT_TRUE(found);
        ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*found)) << "round " << round;
        EXPECT_TRUE(vela::test::blockingHttpGet(a.httpEndpoint(), "/metrics")
            .contains("\nconnection_mediator_cluster_store_reachable 1\n"));
        server.close();
        // Unpublished when B sees the connection go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline)
        {
            const auto answer = client.request(a.stunEndpoint(), resolve.toMessage());
            gone = answer && resultCodeOf(*answer) == api::ResultCode::notFound;
        }
        ASSERT_TRUE(gone) << "round " << round;
    }
    EXPECT_EQ(0, b.stop());
    EXPECT_EQ(0, a.stop());
}

TEST_F(ClusterInProcess, clients_bind_and_go_on_one_instance_while_servers_listen_on_the_other)
{
    MediatorRunner& a = *m_a;
    MediatorRunner& b = *m_b;
    for (const MediatorRunner* runner: {&a, &b})
        ASSERT_TRUE(waitForMetric(*runner, "connection_mediator_cluster_client_binds_synchronized 1"));

    const auto announced = [](TcpStunPeer* server) -> QByteArray
    {
        const auto indication = server->waitIndication();
        api::ConnectionRequestedEvent event;
        if (!indication || !event.parse(*indication))
            return QByteArray();
        return event.originatingPeerId;
    };
    TcpStunPeer early;
    ASSERT_TRUE(early.connect(b.stunEndpoint()));
    ASSERT_TRUE(early.registerAndListen("sys", "early", {SocketAddress("192.0.2.1:7001")}));
    for (int round = 0; round < 20; ++round)
    {
        const QByteArray clientId = "client" + QByteArray::number(round);
        TcpStunPeer client;
        ASSERT_TRUE(client.connect(a.stunEndpoint()));
        api::ClientBindRequest bind;
        bind.originatingPeerId = clientId;
        bind.tcpReverseEndpoints = {SocketAddress("127.0.0.1:7101")};
        const auto answer = client.request(bind.toMessage());
        ASSERT_TRUE(answer);
        ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer)) << "round " << round;
        EXPECT_EQ(clientId, announced(&early)) << "round " << round;

        // A server that listens now hears of it too; then the client goes.
        TcpStunPeer later;
        ASSERT_TRUE(later.connect(b.stunEndpoint()));
        ASSERT_TRUE(later.registerAndListen("sys", "later", {SocketAddress("192.0.2.2:7002")}));
        EXPECT_EQ(clientId, announced(&later)) << "round " << round;
        client.close();
        // Forgotten on B before the next round.
        ASSERT_TRUE(waitForMetric(b, "connection_mediator_cluster_remote_client_binds 0")) << "round " << round;
    }
    EXPECT_EQ(0, b.stop());
    EXPECT_EQ(0, a.stop());
}

} // namespace vela::hpm::test
