// Three mediator executables on loopback sharing one redis-server of the test's own: a server
// registered on one instance is found from the others, follows the server when it moves, goes
// with its instance when that one is killed, and survives a restart of the store. A client bound
// on one instance is announced to the servers listening on every instance.

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include "platform/hpm/api/client_bind_request.h"
#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "platform/hpm/api/resolve_peer_response.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "src/test_support/connecting_peer.h"
#include "src/test_support/mediaserver_emulator.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/functional/test_support/statistics_rows.h"
#include "tests/support/blocking_http.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::test {
namespace {

using namespace std::chrono;
constexpr auto kDeadline = seconds(60);
constexpr auto kTtl = seconds(3);
constexpr auto kUdpBindLifetime = seconds(2);

/** One mediator executable of the cluster. */
class Instance
{
public:
    Instance(const QString& id, const QString& redisUrl): m_id(id)
    {
        // To a file: a pipe that is no longer read would stop the process once full.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logPath());
        m_process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
            "-e", "-general/dataDir", m_dataDir.path(), "-log/logDir", "-", "-cloud_db/runWithCloud", "false",
            "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0",
            "-cluster/redisUrl", redisUrl, "-cluster/instanceId", id,
            "-cluster/registrationTtl", QString("%1ms").arg(duration_cast<milliseconds>(kTtl).count()),
            "-stun/udpClientBindLifetime", QString("%1ms").arg(duration_cast<milliseconds>(kUdpBindLifetime).count())});
    }

    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.terminate();
            if (!m_process.waitForFinished(30000))
                m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    /** Waits for the start line; false with the output shown when it never comes. */
    bool waitStarted()
    {
        const QRegularExpression stunLine(QStringLiteral("STUN Server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
        const QRegularExpression httpLine(QStringLiteral("HTTP server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
        const auto deadline = steady_clock::now() + kDeadline;
        while (steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning)
        {
            const QString text = QString::fromUtf8(m_output);
            const auto stun = stunLine.match(text);
            const auto http = httpLine.match(text);
            if (stun.hasMatch() && http.hasMatch() && m_output.contains("has started"))
            {
                m_stun = SocketAddress(stun.captured(1));
                m_http = SocketAddress(http.captured(1));
                return true;
            }
            m_process.waitForFinished(100); // returns at once when it ends
            QFile log(logPath());
            if (log.open(QIODevice::ReadOnly))
                m_output = log.readAll();
        }
        ADD_FAILURE() << m_id.toStdString() << " did not start: " << m_output.toStdString();
        return false;
    }

    /** SIGTERM, and waits for the process to end; false unless it exits with 0. */
    bool terminate()
    {
        m_process.terminate();
        return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit
            && m_process.exitCode() == 0;
    }

    void sigkill()
    {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(30000);
    }

    /** The HTTP answer to GET `path`. */
    QByteArray get(const QByteArray& path) const { return vela::test::blockingHttpGet(m_http, path); }
    const SocketAddress& httpEndpoint() const { return m_http; }

    /** Waits until /ready answers with `status` ("200" or "503"). */
    bool waitReady(const QByteArray& status) const
    {
        const QByteArray head = "HTTP/1.1 " + status;
        return vela::test::waitForHttpAnswer(m_http, "/ready",
            [&head](const QByteArray& answer) { return answer.startsWith(head); }, kDeadline);
    }

    QString logPath() const { return m_dataDir.filePath("output.log"); }
    QString dataDir() const { return m_dataDir.path(); }
    SocketAddress stun() const { return m_stun; }
    const QString& id() const { return m_id; }

private:
    QString m_id;
    QTemporaryDir m_dataDir;
    QProcess m_process;
    QByteArray m_output;
    SocketAddress m_stun;
    SocketAddress m_http;
};

/** The result code and answer of resolvePeer sent to `instance`. */
std::pair<api::ResultCode, api::ResolvePeerResponse> resolvePeer(
    UdpStunClient* client, const Instance& instance, const QByteArray& hostName)
{
    api::ResolvePeerRequest request;
    request.hostName = hostName;
    const auto answer = client->request(instance.stun(), request.toMessage());
    api::ResolvePeerResponse response;
    if (!answer)
        return {api::ResultCode::otherLogicError, response};
    const api::ResultCode code = resultCodeOf(*answer);
    if (code == api::ResultCode::ok)
    {
        EXPECT_TRUE(response.parse(*answer));
    }
    return {code, response};
}

/** getConnectionState of server `serverId` of "sys", asked over a new TCP connection to `instance`. */
std::optional<api::GetConnectionStateResponse::State> connectionState(
    const Instance& instance, const QByteArray& serverId)
{
    TcpStunPeer peer;
    if (!peer.connect(instance.stun()))
        return std::nullopt;
    vela::stun::Message request(vela::stun::Header(
        vela::stun::MessageClass::request, api::toInt(api::MethodType::getConnectionState)));
    request.newAttribute<vela::stun::extension::attrs::SystemId>(QByteArray("sys"));
    request.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    const auto answer = peer.request(request);
    api::GetConnectionStateResponse response;
    if (!answer || resultCodeOf(*answer) != api::ResultCode::ok || !response.parse(*answer))
        return std::nullopt;
    return response.state;
}

std::pair<api::ResultCode, std::vector<QByteArray>> resolveDomain(
    UdpStunClient* client, const Instance& instance, const QByteArray& domain)
{
    api::ResolveDomainRequest request;
    request.domainName = domain;
    const auto answer = client->request(instance.stun(), request.toMessage());
    api::ResolveDomainResponse response;
    if (!answer)
        return {api::ResultCode::otherLogicError, {}};
    const api::ResultCode code = resultCodeOf(*answer);
    if (code == api::ResultCode::ok)
    {
        EXPECT_TRUE(response.parse(*answer));
    }
    return {code, response.hostNames};
}

vela::stun::Message connectMessage(const QByteArray& destination, const QByteArray& sessionId)
{
    api::ConnectRequest request;
    request.destinationHostName = destination;
    request.originatingPeerId = "client-1";
    request.connectSessionId = sessionId;
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    return request.toMessage();
}

vela::stun::Message resultMessage(const QByteArray& sessionId)
{
    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = api::NatTraversalResultCode::ok;
    return result.toMessage();
}

/** Asks resolvePeer until it answers `expected` or the deadline passes; the time it took. */
std::optional<milliseconds> waitForResolve(
    UdpStunClient* client, const Instance& instance, const QByteArray& hostName, api::ResultCode expected)
{
    const auto start = steady_clock::now();
    while (steady_clock::now() < start + kDeadline)
    {
        if (resolvePeer(client, instance, hostName).first == expected)
            return duration_cast<milliseconds>(steady_clock::now() - start);
    }
    return std::nullopt;
}

/** clientBind of `clientId` over `client`; true when answered ok. */
bool clientBind(TcpStunPeer* client, const QByteArray& clientId, const std::vector<SocketAddress>& endpoints)
{
    api::ClientBindRequest request;
    request.originatingPeerId = clientId;
    request.tcpReverseEndpoints = endpoints;
    const auto answer = client->request(request.toMessage());
    return answer && resultCodeOf(*answer) == api::ResultCode::ok;
}

/** A client announced to a server: its id and reverse endpoints. */
using Announced = std::pair<QByteArray, std::vector<SocketAddress>>;

/** The next clientBind indication that `server` receives; none when nothing (else) comes. */
std::optional<Announced> nextAnnounced(TcpStunPeer* server)
{
    const auto indication = server->waitIndication();
    if (!indication)
        return std::nullopt;
    api::ConnectionRequestedEvent event;
    if (!event.parse(*indication) || !event.isClientBindIndication)
    {
        ADD_FAILURE() << "not a clientBind indication";
        return std::nullopt;
    }
    return Announced{event.originatingPeerId, event.tcpReverseEndpointList};
}

/** The clients announced to `server` up to and with `last`, in order. */
std::vector<QByteArray> announcedUpTo(TcpStunPeer* server, const QByteArray& last)
{
    std::vector<QByteArray> ids;
    while (ids.empty() || ids.back() != last)
    {
        const auto next = nextAnnounced(server);
        if (!next)
        {
            ADD_FAILURE() << "no indication of " << last.toStdString();
            break;
        }
        ids.push_back(next->first);
    }
    return ids;
}

class ClusterOfThree: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_redis.start());
        for (const char* id: {"A", "B", "C"})
            m_instances.push_back(std::make_unique<Instance>(id, m_redis.url()));
        for (auto& instance: m_instances)
        {
            ASSERT_TRUE(instance->waitStarted());
            ASSERT_TRUE(instance->waitReady("200")) << instance->id().toStdString() << ": "
                << instance->get("/ready").toStdString();
        }
    }

    /** Waits until every instance has subscribed to the client binds and read them. */
    bool waitClientBindsSynchronized()
    {
        for (auto& instance: m_instances)
        {
            if (!waitMetric(*instance, "connection_mediator_cluster_client_binds_synchronized 1"))
                return false;
        }
        return true;
    }

    bool waitMetric(const Instance& instance, const QByteArray& sample)
    {
        return vela::test::waitForMetricLine(instance.httpEndpoint(), sample, kDeadline);
    }

    /** Waits until `instance` knows `count` client binds of other instances. */
    bool waitRemoteClientBinds(const Instance& instance, int count)
    {
        return waitMetric(instance, "connection_mediator_cluster_remote_client_binds " + QByteArray::number(count));
    }

    /** A new server "srv" of "sys" listening on `instance`. */
    std::unique_ptr<TcpStunPeer> listeningServer(const Instance& instance)
    {
        auto server = std::make_unique<TcpStunPeer>();
        EXPECT_TRUE(server->connect(instance.stun()));
        EXPECT_TRUE(server->registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
        return server;
    }

    Instance& a() { return *m_instances[0]; }
    Instance& b() { return *m_instances[1]; }
    Instance& c() { return *m_instances[2]; }

    vela::test::RedisServerProcess m_redis;
    std::vector<std::unique_ptr<Instance>> m_instances;
    UdpStunClient m_client;
};

} // namespace

TEST_F(ClusterOfThree, server_on_one_instance_is_found_from_the_others_and_follows_a_move)
{
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:7001")};
    auto server = std::make_unique<TcpStunPeer>();
    ASSERT_TRUE(server->connect(b().stun()));
    ASSERT_TRUE(server->registerAndListen("sys", "srv", endpoints));
    TcpStunPeer local;
    ASSERT_TRUE(local.connect(a().stun()));
    ASSERT_TRUE(local.registerAndListen("sys", "here", {SocketAddress("192.0.2.2:7002")}, /*listen*/ false));

    // Published before listen answered: found at once from A and C.
    for (Instance* instance: {&a(), &c()})
    {
        const auto [code, response] = resolvePeer(&m_client, *instance, "srv.sys");
        ASSERT_EQ(api::ResultCode::ok, code) << instance->id().toStdString();
        EXPECT_EQ(endpoints, response.endpoints);
        EXPECT_EQ(5u, response.connectionMethods) << "listening: udpHolePunching and proxy";
    }
    // A domain lists the servers of every instance, local and remote, once each.
    EXPECT_EQ((std::pair(api::ResultCode::ok, std::vector<QByteArray>{"here.sys", "srv.sys"})),
        resolveDomain(&m_client, a(), "sys"));
    EXPECT_EQ((std::pair(api::ResultCode::ok, std::vector<QByteArray>{"here.sys", "srv.sys"})),
        resolveDomain(&m_client, c(), "sys"));
    EXPECT_EQ(api::ResultCode::notFound, resolvePeer(&m_client, a(), "other.sys").first);
    EXPECT_EQ(api::ResultCode::notFound, resolveDomain(&m_client, c(), "nosys").first);
    // The server asking through another instance learns that it listens (through B).
    using State = api::GetConnectionStateResponse::State;
    EXPECT_EQ(State::listening, connectionState(c(), "srv"));
    EXPECT_EQ(State::notListening, connectionState(c(), "here")) << "bound on A, not listening";
    EXPECT_EQ(State::notListening, connectionState(c(), "nobody"));

    // The server registers on C before B has seen its old connection go: found there at once,
    // with its new endpoints, and B's late unpublish does not remove it.
    const std::vector<SocketAddress> moved{SocketAddress("192.0.2.9:7009")};
    TcpStunPeer again;
    ASSERT_TRUE(again.connect(c().stun()));
    ASSERT_TRUE(again.registerAndListen("sys", "srv", moved));
    const auto [code, response] = resolvePeer(&m_client, a(), "srv.sys");
    ASSERT_EQ(api::ResultCode::ok, code);
    EXPECT_EQ(moved, response.endpoints);
    server.reset();
    // B answers from its own entry until it has seen the old connection close, then from C's.
    const auto deadline = steady_clock::now() + kDeadline;
    bool fromC = false;
    while (!fromC && steady_clock::now() < deadline)
        fromC = resolvePeer(&m_client, b(), "srv.sys").second.endpoints == moved;
    EXPECT_TRUE(fromC);
    EXPECT_EQ(moved, resolvePeer(&m_client, a(), "srv.sys").second.endpoints);

    // Gone from everywhere once its last connection closes.
    again.close();
    ASSERT_TRUE(waitForResolve(&m_client, a(), "srv.sys", api::ResultCode::notFound));
    EXPECT_EQ((std::pair(api::ResultCode::ok, std::vector<QByteArray>{"here.sys"})),
        resolveDomain(&m_client, b(), "sys"));
}

TEST_F(ClusterOfThree, killed_instance_disappears_within_the_ttl)
{
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(b().stun()));
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
    ASSERT_EQ(api::ResultCode::ok, resolvePeer(&m_client, a(), "srv.sys").first);

    b().sigkill();
    const auto gone = waitForResolve(&m_client, a(), "srv.sys", api::ResultCode::notFound);
    ASSERT_TRUE(gone);
    // The heartbeat key expires a TTL after its last write, which is at most a third of the TTL
    // before the kill.
    EXPECT_LE(*gone, kTtl + kTtl / 3 + seconds(1)) << gone->count() << " ms";
    EXPECT_EQ(api::ResultCode::notFound, resolvePeer(&m_client, c(), "srv.sys").first);
}

TEST_F(ClusterOfThree, instance_stopped_in_order_is_forgotten_at_once)
{
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(b().stun()));
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
    ASSERT_EQ(api::ResultCode::ok, resolvePeer(&m_client, a(), "srv.sys").first);

    // B leaves the cluster before it exits: nothing of it is found afterwards, TTL or not.
    ASSERT_TRUE(b().terminate());
    EXPECT_EQ(api::ResultCode::notFound, resolvePeer(&m_client, a(), "srv.sys").first);
    EXPECT_EQ(api::ResultCode::notFound, resolveDomain(&m_client, c(), "sys").first);
}

TEST_F(ClusterOfThree, store_restart_degrades_then_every_registration_is_found_again)
{
    TcpStunPeer remote;
    ASSERT_TRUE(remote.connect(b().stun()));
    ASSERT_TRUE(remote.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
    TcpStunPeer local;
    ASSERT_TRUE(local.connect(a().stun()));
    ASSERT_TRUE(local.registerAndListen("sys", "here", {SocketAddress("192.0.2.2:7002")}));

    m_redis.kill();
    ASSERT_TRUE(a().waitReady("503"));
    const QByteArray ready = a().get("/ready");
    EXPECT_TRUE(ready.contains("\"condition\":\"clusterStore\",\"reason\":\"degraded: cluster store unreachable\""))
        << ready.toStdString();

    // Local registrations keep working; remote ones answer "not found" and are counted.
    EXPECT_EQ(api::ResultCode::ok, resolvePeer(&m_client, a(), "here.sys").first);
    EXPECT_EQ((std::pair(api::ResultCode::ok, std::vector<QByteArray>{"here.sys"})),
        resolveDomain(&m_client, a(), "sys"));
    EXPECT_EQ(api::ResultCode::notFound, resolvePeer(&m_client, a(), "srv.sys").first);
    const QByteArray metrics = a().get("/metrics");
    EXPECT_TRUE(metrics.contains("\nconnection_mediator_cluster_store_reachable 0\n")) << metrics.toStdString();
    EXPECT_FALSE(metrics.contains("\nconnection_mediator_cluster_lookups_unreachable_total 0\n"));

    // An empty store comes back: every instance writes its registrations again.
    ASSERT_TRUE(m_redis.start());
    for (Instance* instance: {&a(), &b(), &c()})
        ASSERT_TRUE(instance->waitReady("200")) << instance->id().toStdString();
    EXPECT_EQ(api::ResultCode::ok, resolvePeer(&m_client, a(), "srv.sys").first);
    EXPECT_EQ(api::ResultCode::ok, resolvePeer(&m_client, c(), "here.sys").first);
    EXPECT_TRUE(a().get("/metrics").contains("\nconnection_mediator_cluster_store_reachable 1\n"));
}

TEST_F(ClusterOfThree, client_bound_on_one_instance_is_announced_on_every_instance_while_it_lives)
{
    ASSERT_TRUE(waitClientBindsSynchronized());
    const std::vector<SocketAddress> reverse{SocketAddress("127.0.0.1:7101"), SocketAddress("127.0.0.1:7102")};
    const auto onB = listeningServer(b());

    // Bound on A: the server listening on B is told at once.
    auto client = std::make_unique<TcpStunPeer>();
    ASSERT_TRUE(client->connect(a().stun()));
    ASSERT_TRUE(clientBind(client.get(), "client1", reverse));
    EXPECT_EQ(Announced("client1", reverse), nextAnnounced(onB.get()));

    // A server that listens later, on C or on A itself, is told after its listen's answer.
    for (Instance* instance: {&c(), &a()})
    {
        const auto later = listeningServer(*instance);
        EXPECT_EQ(Announced("client1", reverse), nextAnnounced(later.get())) << instance->id().toStdString();
    }
    EXPECT_EQ(0u, onB->pendingIndications());

    // The client's connection closes: the others forget it. A marker bound on A afterwards
    // is the only client announced to a server that listens on B then.
    client.reset();
    ASSERT_TRUE(waitRemoteClientBinds(b(), 0));
    ASSERT_TRUE(waitRemoteClientBinds(c(), 0));
    TcpStunPeer marker;
    ASSERT_TRUE(marker.connect(a().stun()));
    ASSERT_TRUE(clientBind(&marker, "zz-marker", reverse));
    const auto afterClose = listeningServer(b());
    EXPECT_EQ(std::vector<QByteArray>{"zz-marker"}, announcedUpTo(afterClose.get(), "zz-marker"));
    EXPECT_TRUE(a().get("/metrics").contains("\nconnection_mediator_cluster_client_binds_unwritten_total 0\n"));
}

TEST_F(ClusterOfThree, client_bound_over_udp_is_forgotten_everywhere_when_its_lifetime_passes)
{
    ASSERT_TRUE(waitClientBindsSynchronized());
    const std::vector<SocketAddress> reverse{SocketAddress("127.0.0.1:7151")};
    const auto onB = listeningServer(b());
    api::ClientBindRequest request;
    request.originatingPeerId = "udp-client";
    request.tcpReverseEndpoints = reverse;
    const auto answer = m_client.request(a().stun(), request.toMessage());
    ASSERT_TRUE(answer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
    EXPECT_EQ(Announced("udp-client", reverse), nextAnnounced(onB.get()));
    ASSERT_TRUE(waitRemoteClientBinds(c(), 1));

    // No bind again: gone from the others once its lifetime has passed on A.
    const auto bound = steady_clock::now();
    ASSERT_TRUE(waitRemoteClientBinds(b(), 0));
    ASSERT_TRUE(waitRemoteClientBinds(c(), 0));
    EXPECT_GE(steady_clock::now() - bound, kUdpBindLifetime - milliseconds(500));
}

TEST_F(ClusterOfThree, client_that_binds_again_on_another_instance_moves_there)
{
    ASSERT_TRUE(waitClientBindsSynchronized());
    const std::vector<SocketAddress> first{SocketAddress("127.0.0.1:7201")};
    const std::vector<SocketAddress> second{SocketAddress("127.0.0.1:7202")};
    TcpStunPeer onA;
    ASSERT_TRUE(onA.connect(a().stun()));
    ASSERT_TRUE(clientBind(&onA, "client1", first));
    TcpStunPeer onB;
    ASSERT_TRUE(onB.connect(b().stun()));
    ASSERT_TRUE(clientBind(&onB, "client1", second));

    // Every instance, A too, now knows the bind made on B: the first client a listening server
    // hears of is the one on B (A's entry would come first on A).
    for (Instance* instance: {&a(), &b(), &c()})
    {
        const auto server = listeningServer(*instance);
        EXPECT_EQ(Announced("client1", second), nextAnnounced(server.get())) << instance->id().toStdString();
    }
    ASSERT_TRUE(waitRemoteClientBinds(c(), 1));
    ASSERT_TRUE(waitRemoteClientBinds(a(), 1));
}

TEST_F(ClusterOfThree, client_binds_of_a_killed_instance_disappear_within_the_ttl_and_survive_a_store_restart)
{
    ASSERT_TRUE(waitClientBindsSynchronized());
    const std::vector<SocketAddress> reverse{SocketAddress("127.0.0.1:7301")};
    TcpStunPeer onA;
    ASSERT_TRUE(onA.connect(a().stun()));
    ASSERT_TRUE(clientBind(&onA, "client-a", reverse));
    TcpStunPeer onC;
    ASSERT_TRUE(onC.connect(c().stun()));
    ASSERT_TRUE(clientBind(&onC, "client-c", reverse));
    ASSERT_TRUE(waitRemoteClientBinds(b(), 2));

    // The store restarts empty: A and C write their binds again, B reads them again.
    m_redis.kill();
    ASSERT_TRUE(b().waitReady("503"));
    ASSERT_TRUE(m_redis.start());
    for (Instance* instance: {&a(), &b(), &c()})
        ASSERT_TRUE(instance->waitReady("200")) << instance->id().toStdString();
    ASSERT_TRUE(waitRemoteClientBinds(b(), 2));
    {
        const auto server = listeningServer(b());
        EXPECT_EQ(std::vector<QByteArray>({"client-a", "client-c"}), announcedUpTo(server.get(), "client-c"));
    }

    // A is killed: its bind goes with its heartbeat, C's stays.
    const auto killed = steady_clock::now();
    a().sigkill();
    ASSERT_TRUE(waitRemoteClientBinds(b(), 1));
    const auto gone = duration_cast<milliseconds>(steady_clock::now() - killed);
    // The heartbeat key expires a TTL after its last write (at most a third of the TTL before the
    // kill); B looks every third of the TTL.
    EXPECT_LE(gone, kTtl + 2 * kTtl / 3 + seconds(1)) << gone.count() << " ms";
    const auto server = listeningServer(b());
    EXPECT_EQ(std::vector<QByteArray>{"client-c"}, announcedUpTo(server.get(), "client-c"));
}

} // namespace vela::hpm::test

namespace vela::hpm::test {

TEST_F(ClusterOfThree, client_on_one_instance_reaches_a_server_on_another_through_the_rendezvous)
{
    using Action = MediaServerEmulator::ActionToTake;
    const AbstractCloudDataProvider::System system(
        QUuid::createUuid().toByteArray(QUuid::WithoutBraces), "key", true);
    MediaServerEmulator server(b().stun(), system, "srv");
    server.setConnectionAckResponseHandler([](api::ResultCode) { return Action::proceedWithConnection; });
    ASSERT_TRUE(server.start());
    ASSERT_EQ(api::ResultCode::ok, server.bind());
    ASSERT_EQ(api::ResultCode::ok, std::get<0>(server.listen()));

    ConnectingPeer client(a().stun());
    client.setUdpRetransmissionTimeout(milliseconds(100));
    const QByteArray sessionId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const ConnectingPeer::Result result = client.connect(server.fullName(), sessionId);
    ASSERT_EQ(api::ResultCode::ok, result.connectResultCode);
    EXPECT_EQ(server.fullName(), result.connectResponse.destinationHostFullName);
    EXPECT_TRUE(result.udtConnected);
    ASSERT_TRUE(result.synSessionId);
    EXPECT_EQ(sessionId, *result.synSessionId);
    EXPECT_EQ(api::ResultCode::ok, result.connectionResultCode);
    EXPECT_TRUE(a().get("/metrics").contains("\nconnection_mediator_cluster_forwarded_sessions_total 1\n"));

    // One row, written by the client's instance once it has stopped.
    server.pleaseStopSync();
    ASSERT_TRUE(b().terminate());
    ASSERT_TRUE(a().terminate());
    EXPECT_EQ(1, countStatisticsRows(a().dataDir()));
    EXPECT_EQ(0, countStatisticsRows(b().dataDir()));
}

TEST_F(ClusterOfThree, sessions_go_on_while_the_store_restarts)
{
    TcpStunPeer here;
    ASSERT_TRUE(here.connect(a().stun()));
    ASSERT_TRUE(here.registerAndListen("sys", "here", {SocketAddress("192.0.2.2:7002")}));
    TcpStunPeer remote;
    ASSERT_TRUE(remote.connect(b().stun()));
    ASSERT_TRUE(remote.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));

    // A forwarded session has told its server and waits for the ack when Redis goes; its client
    // keeps sending copies of the connect, as UDP clients do.
    UdpStunClient client;
    const vela::stun::Message connect = connectMessage("srv.sys", "remote-session");
    ASSERT_TRUE(client.send(a().stun(), connect));
    api::ConnectionRequestedEvent event;
    const auto indication = remote.waitIndication();
    ASSERT_TRUE(indication && event.parse(*indication));
    EXPECT_EQ("remote-session", event.connectSessionId);
    std::atomic<bool> answered{false};
    std::thread copies(
        [&]()
        {
            while (!answered)
            {
                client.send(a().stun(), connect);
                std::this_thread::sleep_for(milliseconds(300)); //< the client's retransmission pace
            }
        });

    m_redis.kill();
    ASSERT_TRUE(a().waitReady("503"));

    // A session with a local server runs from connect to stored result meanwhile.
    UdpStunClient localClient;
    const vela::stun::Message localConnect = connectMessage("here.sys", "local-session");
    ASSERT_TRUE(localClient.send(a().stun(), localConnect));
    ASSERT_TRUE(here.acknowledgeNextIndication(seconds(20)));
    const auto localAnswer = localClient.receive(localConnect.header.transactionId);
    ASSERT_TRUE(localAnswer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*localAnswer));
    const auto localResult = localClient.request(a().stun(), resultMessage("local-session"));
    ASSERT_TRUE(localResult);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*localResult));

    // Redis is back: the server's ack (over UDP to B) reaches the session on A.
    ASSERT_TRUE(m_redis.start());
    for (Instance* instance: {&a(), &b(), &c()})
        ASSERT_TRUE(instance->waitReady("200")) << instance->id().toStdString();
    UdpStunClient serverUdp;
    api::ConnectionAckRequest ack;
    ack.connectSessionId = "remote-session";
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    const auto deadline = steady_clock::now() + kDeadline;
    api::ResultCode ackCode = api::ResultCode::networkError;
    // B answers notFound until the relay gets to A's inbox (its subscription comes back too).
    while (ackCode != api::ResultCode::ok && steady_clock::now() < deadline)
    {
        const auto ackAnswer = serverUdp.request(b().stun(), ack.toMessage(), seconds(5));
        ackCode = ackAnswer ? resultCodeOf(*ackAnswer) : api::ResultCode::networkError;
    }
    ASSERT_EQ(api::ResultCode::ok, ackCode);
    const auto answer = client.receive(connect.header.transactionId);
    answered = true;
    copies.join();
    ASSERT_TRUE(answer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
    api::ConnectResponse response;
    ASSERT_TRUE(response.parse(*answer));
    EXPECT_EQ(std::vector<SocketAddress>({serverUdp.localAddress(), SocketAddress("192.0.2.1:7003")}),
        response.udpEndpointList);
    const auto result = client.request(a().stun(), resultMessage("remote-session"));
    ASSERT_TRUE(result);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*result));

    ASSERT_TRUE(a().terminate());
    EXPECT_EQ(2, countStatisticsRows(a().dataDir()));
}

} // namespace vela::hpm::test
