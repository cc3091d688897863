// The added latency of finding a server held by another instance: two mediator executables on
// one redis-server of their own (unix socket), a server registered on instance B, a UDP client
// that asks instance A resolvePeer one request at a time, for a server on A and for the one on B.
//
// cluster_resolve_bench MEDIATOR_EXECUTABLE [REQUESTS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include "bench/percentile.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/support/redis_server_process.h"

namespace {

using namespace std::chrono;
using vela::hpm::test::TcpStunPeer;
using vela::hpm::test::UdpStunClient;
using vela::network::SocketAddress;

class Instance
{
public:
    Instance(const QString& executable, const QString& id, const QString& redisUrl)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath("output.log"));
        m_process.start(executable, {"-e", "-general/dataDir", m_dir.path(), "-log/logDir", "-",
            "-cloud_db/runWithCloud", "false",
            "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0",
            "-cluster/redisUrl", redisUrl, "-cluster/instanceId", id});
    }

    ~Instance()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
    }

    /** The STUN endpoint of the start line; null when it does not come within a minute. */
    SocketAddress waitStarted()
    {
        const QRegularExpression line(QStringLiteral("STUN Server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
        const auto deadline = steady_clock::now() + seconds(60);
        while (steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning)
        {
            QFile log(m_dir.filePath("output.log"));
            if (log.open(QIODevice::ReadOnly))
            {
                const QByteArray text = log.readAll();
                const auto match = line.match(QString::fromUtf8(text));
                if (match.hasMatch() && text.contains("has started"))
                    return SocketAddress(match.captured(1));
            }
            m_process.waitForFinished(100);
        }
        return SocketAddress();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

/** Microseconds of each resolvePeer of `hostName`; empty when one is not answered ok. */
std::vector<double> measure(UdpStunClient* client, const SocketAddress& mediator,
    const QByteArray& hostName, int requests)
{
    std::vector<double> latencies;
    vela::hpm::api::ResolvePeerRequest request;
    request.hostName = hostName;
    for (int i = 0; i < requests; ++i)
    {
        const auto start = steady_clock::now();
        const auto answer = client->request(mediator, request.toMessage(), seconds(5));
        if (!answer || vela::hpm::test::resultCodeOf(*answer) != vela::hpm::api::ResultCode::ok)
            return {};
        latencies.push_back(static_cast<double>(duration_cast<nanoseconds>(steady_clock::now() - start).count()) / 1000.0);
    }
    return latencies;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s MEDIATOR_EXECUTABLE [REQUESTS]\n", argv[0]);
        return 2;
    }
    const QString executable = QString::fromLocal8Bit(argv[1]);
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;

    vela::test::RedisServerProcess redis;
    if (!redis.start())
        return 1;
    Instance a(executable, "A", redis.url());
    Instance b(executable, "B", redis.url());
    const SocketAddress stunA = a.waitStarted();
    const SocketAddress stunB = b.waitStarted();
    if (stunA.isNull() || stunB.isNull())
    {
        std::fprintf(stderr, "a mediator did not start\n");
        return 1;
    }

    TcpStunPeer local;
    TcpStunPeer remote;
    if (!local.connect(stunA) || !local.registerAndListen("sys", "local", {SocketAddress("192.0.2.1:7001")})
        || !remote.connect(stunB) || !remote.registerAndListen("sys", "remote", {SocketAddress("192.0.2.2:7002")}))
    {
        std::fprintf(stderr, "the servers could not register\n");
        return 1;
    }

    UdpStunClient client;
    measure(&client, stunA, "local.sys", 1000); // warm-up
    measure(&client, stunA, "remote.sys", 1000);
    struct Case
    {
        const char* name;
        QByteArray hostName;
    };
    for (const Case& c: {Case{"on the same instance", "local.sys"}, Case{"on another instance", "remote.sys"}})
    {
        const auto start = steady_clock::now();
        std::vector<double> latencies = measure(&client, stunA, c.hostName, requests);
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        if (latencies.empty())
        {
            std::fprintf(stderr, "resolvePeer of %s failed\n", c.hostName.constData());
            return 1;
        }
        std::printf("resolvePeer of a server %s: %d one at a time, %.0f/s, p50 %.0f us, p99 %.0f us\n",
            c.name, requests, requests / elapsed, vela::bench::percentile(&latencies, 0.5),
            vela::bench::percentile(&latencies, 0.99));
    }
    return 0;
}
