// /health, /ready and /metrics of a whole mediator, run from exec() and driven over loopback
// sockets: counters checked after a scripted run, the page read by prometheus_client's parser.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "tests/functional/mediator_runner.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/support/blocking_http.h"

namespace vela::hpm::test {
namespace {

using vela::stun::Message;
using vela::stun::MessageClass;

// Both values end up in the systems file and in every message signedRequest() signs with its
// default key. They must agree, or the mediator refuses the server requests as notAuthorized.
constexpr char kSystemId[] = "sys";
constexpr char kSystemKey[] = "sys-key";

// The two parts of an HTTP reply the tests look at. Status stays 0 when the reply has no complete
// head, so a polling caller sees an unfinished start as one more answer that does not satisfy it
// yet.
struct HttpAnswer
{
    int status = 0; //< 0: no answer
    QByteArray body;
};

/** One GET over a blocking connection, read until the server closes. */
HttpAnswer httpGet(const SocketAddress& server, const QByteArray& path)
{
    const QByteArray received = vela::test::blockingHttpGet(server, path);

    HttpAnswer answer;
    const int headEnd = received.indexOf("\r\n\r\n");
    // A status line such as "HTTP/1.1 200 OK" splits into three parts and the code is the second.
    // The size check below guards the index when the reply is empty or cut short.
    const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
    if (headEnd < 0 || statusLine.size() < 2)
        return answer;
    answer.status = statusLine[1].toInt();
    // Skips the four bytes of the blank line itself. No transfer coding is undone here, so the
    // exact body comparisons in the tests rely on receiving the body as plain bytes.
    answer.body = received.mid(headEnd + 4);
    return answer;
}

/** The samples of a page, "name{labels}" as written to value. */
std::map<QByteArray, double> samplesOf(const QByteArray& page)
{
    std::map<QByteArray, double> samples;
    for (const QByteArray& line: page.split('\n'))
    {
        // Lines starting with # are the HELP, TYPE and other comment lines of the text format and
        // carry no sample.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The last space is the separator, because a label value may contain spaces: a{b="c d"} 3
        // gives the name a{b="c d"} and the value 3. A timestamp after the value would be taken
        // for the value, so the page must not carry any.
        const int space = line.lastIndexOf(' ');
        samples[line.left(space)] = line.mid(space + 1).toDouble();
    }
    return samples;
}

/** Polls `path` until `done` holds for its answer; the last answer either way. */
template<typename Predicate>
HttpAnswer waitForAnswer(const SocketAddress& http, const QByteArray& path, Predicate done)
{
    HttpAnswer answer;
    // The deadline is checked only between requests, so the path is asked at least once and a slow
    // last request may run past the 30 seconds. Running out of time is not reported here; callers
    // notice it by asserting on the answer they get back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
    {
        answer = httpGet(http, path);
        if (done(answer))
            break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}

/** Polls /metrics until `sample` has `value`; the last page's samples either way. */
std::map<QByteArray, double> waitForSample(const SocketAddress& http, const QByteArray& sample, double value)
{
    // A sample missing from the page does not count as 0; it simply keeps the polling going. The
    // comparison is for equality, so a counter that has already passed the value never matches and
    // the full wait is spent. Small whole numbers are exact in a double.
    const auto answer = waitForAnswer(http, "/metrics",
        [&](const HttpAnswer& answer)
        {
            const auto samples = samplesOf(answer.body);
            const auto it = samples.find(sample);
            return it != samples.end() && it->second == value;
        });
    return samplesOf(answer.body);
}

// Makes a request look as if a media server of the test system had sent it. The user name is fixed
// to kSystemId while the key can be swapped, which is how a wrong signature is produced without
// touching the rest of the message.
Message signedRequest(Message message, const QByteArray& serverId, const QByteArray& key = kSystemKey)
{
    message.newAttribute<vela::stun::extension::attrs::SystemId>(QByteArray(kSystemId));
    message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    // Has to come last: the integrity value is computed over the message so far, so an attribute
    // added later would not be covered by it.
    message.insertIntegrity(kSystemId, key);
    return message;
}

// The endpoint comes from a range reserved for documentation. It only has to be registered, as the
// script never connects to it.
Message bindRequest(const QByteArray& serverId)
{
    Message message(vela::stun::Header(MessageClass::request, api::toInt(api::MethodType::bind)));
    message.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(
        std::vector<SocketAddress>{SocketAddress("192.0.2.1:7001")});
    return signedRequest(std::move(message), serverId);
}

// Passing another key gives a well-formed request from a known system whose integrity check fails.
Message listenRequest(const QByteArray& serverId, const QByteArray& key = kSystemKey)
{
    Message message = api::ListenRequest(kSystemId, serverId).toMessage();
    return signedRequest(std::move(message), serverId, key);
}

// A client request, so it goes unsigned. The destination is written as server id, dot, system id,
// for example srv.sys. The caller picks the session id because the server's ack and the client's
// result must later name the same session.
Message connectRequest(const QByteArray& destination, const QByteArray& sessionId)
{
    api::ConnectRequest request;
    request.destinationHostName = destination;
    request.originatingPeerId = "client-1";
    request.connectSessionId = sessionId;
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    request.udpEndpointList = {SocketAddress("10.0.0.5:0")};
    return request.toMessage();
}

// The server's half of a session: sessionId must be the one from the connect request, and the
// message is signed because it comes from a server.
Message ackRequest(const QByteArray& sessionId, const QByteArray& serverId)
{
    api::ConnectionAckRequest ack;
    ack.connectSessionId = sessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    return signedRequest(ack.toMessage(), serverId);
}

// The client's closing report, unsigned like its connect request. The ok code is what makes the
// session count under result="ok".
Message resultRequest(const QByteArray& sessionId)
{
    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = api::NatTraversalResultCode::ok;
    return result.toMessage();
}

/** The output of parse_metrics.py for `page`: its exit status and what it printed. */
std::pair<int, QByteArray> parseWithPrometheusClient(const QByteArray& page)
{
    // The exit status -1 marks a process that did not start or finish in time, so a test expecting
    // 0 fails with that text. Otherwise standard error is appended to the output, which puts a
    // Python traceback into the assertion message.
    QProcess python;
    python.start(QStringLiteral(VELA_TEST_PYTHON3), {QStringLiteral(VELA_METRICS_PARSER_SCRIPT)});
    if (!python.waitForStarted(20'000))
        return {-1, "python3 did not start"};
    python.write(page);
    // Gives the script its end of input. Without it, a script reading to the end would wait until
    // the 60-second limit.
    python.closeWriteChannel();
    if (!python.waitForFinished(60'000))
        return {-1, "python3 did not finish"};
    return {python.exitCode(), python.readAllStandardOutput() + python.readAllStandardError()};
}

/** A mediator with the cloud on, its systems read from a file in its own folder. */
class ServiceStatusEndpoints: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QString systemsFile() const { return m_folder.filePath(QStringLiteral("systems.json")); }

    // Kept apart from startMediator() so that a test can start the mediator first and let the list
    // appear later. The file object closes, and so flushes, when the function returns.
    void writeSystems()
    {
        QFile file(systemsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(R"({"systems":[{"id":")") + kSystemId + R"(","authKey":")" + kSystemKey
            + R"(","mediatorEnabled":true}]})");
    }

    // Extra arguments come as name and value in turn and are added after the cloud settings. The
    // systems file need not exist at this point, since it is only named in a URL; its absolute
    // path supplies the third slash after "file:".
    void startMediator(std::vector<std::string> extraArgs = {})
    {
        std::vector<std::string> args{
            "-cloud_db/runWithCloud", "true",
            "-cloud_db/url", "file://" + systemsFile().toStdString(),
        };
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_mediator = std::make_unique<MediatorRunner>(args);
        ASSERT_TRUE(m_mediator->start());
    }

    // Both endpoints are asked of the runner, so they can be used only after startMediator(). The
    // STUN one serves the TCP peers and the UDP client alike.
    SocketAddress stun() const { return m_mediator->stunEndpoint(); }
    SocketAddress http() const { return m_mediator->httpEndpoint(); }

    // Declared before the runner on purpose of order: members are destroyed in reverse, so the
    // mediator's runner goes first and the folder holding its systems file is removed after it.
    QTemporaryDir m_folder;
    std::unique_ptr<MediatorRunner> m_mediator;
};

} // namespace

// Each step of the script adds a known amount to some counter, and the table near the end is the
// sum of those steps. Adding, dropping or repeating a request therefore means changing the table
// too.
TEST_F(ServiceStatusEndpoints, metrics_count_a_scripted_run_exactly_and_the_page_parses)
{
    writeSystems();
    // Short waits for the ack and for the result let the session that is meant to time out finish
    // soon, instead of holding up the test.
    startMediator({
        "-cloudConnect/connectionAckAwaitTimeout", "300ms",
        "-cloudConnect/connectionResultWaitTimeout", "300ms",
    });
    // The first system list is loaded once /ready says so.
    ASSERT_EQ(200, waitForAnswer(http(), "/ready", [](const HttpAnswer& a) { return a.status == 200; }).status);

    // Stays connected to the end of the test, which is why one registered server, one listening
    // server and one open stun_tcp connection are expected.
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(stun()));
    for (const Message& request: {bindRequest("srv"), listenRequest("srv")})
    {
        const auto answer = server.request(request);
        ASSERT_TRUE(answer);
        ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
    }

    // Refused server requests: a wrong key and an unknown system.
    {
        // Lives only in this block. Its destructor closes the connection, so the stun_tcp count
        // falls from 2 back to 1 once the mediator notices.
        TcpStunPeer intruder;
        ASSERT_TRUE(intruder.connect(stun()));
        // Built by hand because signedRequest() would name the known system. Both refused requests
        // get the same answer, so listen with notAuthorized reaches 2, while the refusal reasons
        // wrongIntegrity and unknownSystem get 1 each.
        Message unknownSystem = api::ListenRequest("nosys", "srv2").toMessage();
        unknownSystem.newAttribute<vela::stun::extension::attrs::SystemId>(QByteArray("nosys"));
        unknownSystem.newAttribute<vela::stun::extension::attrs::ServerId>(QByteArray("srv2"));
        unknownSystem.insertIntegrity("nosys", "k");
        for (const Message& request: {listenRequest("srv2", "wrong-key"), unknownSystem})
        {
            const auto answer = intruder.request(request);
            ASSERT_TRUE(answer);
            EXPECT_EQ(api::ResultCode::notAuthorized, resultCodeOf(*answer));
        }
    }

    UdpStunClient client;
    // A session that ends ok: acked, answered, the result reported and stored.
    const Message connect = connectRequest("srv.sys", "session-ok");
    // Sent without waiting, because the answer to a connect depends on the server's ack and this
    // same thread has to send that ack. Waiting here would end in noReplyFromServer.
    ASSERT_TRUE(client.send(stun(), connect));
    // Also takes the indication off the queue, so the later wait for the second session cannot be
    // satisfied by this one.
    ASSERT_TRUE(server.waitIndication());
    const auto ack = server.request(ackRequest("session-ok", "srv"));
    ASSERT_TRUE(ack);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*ack));
    const auto connectAnswer = client.receive(connect.header.transactionId);
    ASSERT_TRUE(connectAnswer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*connectAnswer));
    const auto resultAnswer = client.request(stun(), resultRequest("session-ok"));
    ASSERT_TRUE(resultAnswer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*resultAnswer));

    // Refused before any session: nothing listens under that name.
    const auto notFound = client.request(stun(), connectRequest("nobody.sys", "session-none"));
    ASSERT_TRUE(notFound);
    ASSERT_EQ(api::ResultCode::notFound, resultCodeOf(*notFound));

    // A session that times out: the server never acks, the client never reports.
    const auto late = client.request(stun(), connectRequest("srv.sys", "session-late"));
    ASSERT_TRUE(late);
    ASSERT_EQ(api::ResultCode::noReplyFromServer, resultCodeOf(*late));
    // Shows that the server did get the indication, so the timeout came from its silence and not
    // from an undelivered event.
    ASSERT_TRUE(server.waitIndication());

    // A datagram that is no STUN message.
    {
        // Starts from a valid binding request so that only the first byte is wrong. A plain socket
        // sends it, since UdpStunClient::send() takes a message and could not carry broken bytes.
        Message junk(vela::stun::Header(MessageClass::request, vela::stun::kBindingMethod));
        QByteArray bytes = junk.serialize();
        bytes[0] = static_cast<char>(0xFF); //< the two top bits of a STUN message are zero
        sockaddr_storage address{};
        socklen_t length = 0;
        ASSERT_TRUE(stun().toSockaddr(&address, &length));
        const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ::sendto(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
            reinterpret_cast<const sockaddr*>(&address), length);
        ::close(fd);
    }

    // The late session ends after its result wait; the intruder's connection goes.
    waitForSample(http(), R"(connection_mediator_sessions_finished_total{result="noResult"})", 1);
    // Nobody answers the broken datagram, so the counter is the only sign that it has been
    // handled.
    waitForSample(http(), R"(connection_mediator_stun_parse_errors_total{transport="udp"})", 1);
    // The page from this last wait is the snapshot all table checks use. The two waits before it
    // are for counters, which do not go back, so they still hold on this later page.
    auto samples = waitForSample(http(), R"(connection_mediator_open_connections{transport="stun_tcp"})", 1);

    // Entries of 0 are checked as well: the sample has to be present with that value, not just
    // absent. Names must match the page byte for byte, label order included. One cloud fetch is
    // expected because the default update interval is longer than this run.
    const std::map<QByteArray, double> expected{
        {"connection_mediator_servers_registered", 1},
        {"connection_mediator_servers_listening", 1},
        {"connection_mediator_bound_clients", 0},
        {"connection_mediator_sessions_running", 0},
        {R"(connection_mediator_sessions_finished_total{result="ok"})", 1},
        {R"(connection_mediator_sessions_finished_total{result="noResult"})", 1},
        {R"(connection_mediator_sessions_finished_total{result="udtConnectFailed"})", 0},
        {R"(connection_mediator_stun_requests_total{method="bind",result="ok"})", 1},
        {R"(connection_mediator_stun_requests_total{method="listen",result="ok"})", 1},
        {R"(connection_mediator_stun_requests_total{method="listen",result="notAuthorized"})", 2},
        {R"(connection_mediator_stun_requests_total{method="connectionAck",result="ok"})", 1},
        {R"(connection_mediator_stun_requests_total{method="connect",result="ok"})", 1},
        {R"(connection_mediator_stun_requests_total{method="connect",result="notFound"})", 1},
        {R"(connection_mediator_stun_requests_total{method="connect",result="noReplyFromServer"})", 1},
        {R"(connection_mediator_stun_requests_total{method="connectionResult",result="ok"})", 1},
        {R"(connection_mediator_server_requests_refused_total{reason="wrongIntegrity"})", 1},
        {R"(connection_mediator_server_requests_refused_total{reason="unknownSystem"})", 1},
        {R"(connection_mediator_server_requests_refused_total{reason="replayed"})", 0},
        {R"(connection_mediator_server_requests_refused_total{reason="systemIdMissing"})", 0},
        {R"(connection_mediator_stun_parse_errors_total{transport="udp"})", 1},
        {R"(connection_mediator_stun_parse_errors_total{transport="tcp"})", 0},
        {R"(connection_mediator_open_connections{transport="stun_tcp"})", 1},
        {R"(connection_mediator_open_connections{transport="stun_tunnel"})", 0},
        {R"(connection_mediator_accept_backoffs_total{listener="stun"})", 0},
        {R"(connection_mediator_read_pauses_total{listener="stun"})", 0},
        {R"(connection_mediator_cap_refusals_total{cap="cloudConnect/maxSessions"})", 0},
        {R"(connection_mediator_statistics_records_total{outcome="stored"})", 1},
        {R"(connection_mediator_statistics_records_total{outcome="failed"})", 0},
        {"connection_mediator_statistics_transactions_total", 1},
        {"connection_mediator_statistics_records_held_back_total", 0},
        {"connection_mediator_cloud_fetches_total", 1},
        {"connection_mediator_cloud_fetch_failures_total", 0},
    };
    for (const auto& [name, value]: expected)
    {
        SCOPED_TRACE(name.toStdString());
        const auto it = samples.find(name);
        // Stops the test at a missing sample, since the next line reads through the iterator.
        ASSERT_NE(samples.end(), it);
        EXPECT_EQ(value, it->second);
    }
    // Answers to requests that were not made are not on the page.
    for (const auto& [name, value]: samples)
    {
        // The reverse of the loop above. A bind answered with notAuthorized, for instance, would
        // add a series missing from the table and fail here.
        if (name.startsWith("connection_mediator_stun_requests_total"))
        {
            EXPECT_TRUE(expected.count(name)) << name.toStdString() << " " << value;
        }
    }
    // Only a lower bound: the request fetching the page holds a connection itself, and earlier
    // polls may not be closed yet. A missing sample would be created as 0 by the index operator
    // and fail.
    EXPECT_GT(samples[R"(connection_mediator_open_connections{transport="http"})"], 0);
    // The bound is in Unix seconds and high enough that 0, or a time counted from process start,
    // fails.
    EXPECT_GT(samples["connection_mediator_cloud_last_success_timestamp_seconds"], 1.6e9);
    bool buildInfoFound = false;
    for (const auto& [name, value]: samples)
    {
        // Only the start of the name is compared because the commit differs from build to build.
        if (name.startsWith("connection_mediator_build_info{version=\"1.0.0\",commit=\""))
            buildInfoFound = value == 1;
    }
    EXPECT_TRUE(buildInfoFound);

    // The whole page, read by the Prometheus client library's own parser.
    const auto page = httpGet(http(), "/metrics");
    ASSERT_EQ(200, page.status);
    const auto [exitCode, parsed] = parseWithPrometheusClient(page.body);
    ASSERT_EQ(0, exitCode) << parsed.toStdString();
    // The newlines on both sides make this match a whole line, so a value of 20 would not pass for
    // 2.
    EXPECT_TRUE(parsed.contains("\nconnection_mediator_stun_requests_total{method=\"listen\",result=\"notAuthorized\"} 2\n"))
        << parsed.toStdString();
    EXPECT_TRUE(parsed.contains("\nconnection_mediator_sessions_finished_total{result=\"ok\"} 1\n"))
        << parsed.toStdString();
    EXPECT_TRUE(parsed.contains("\nconnection_mediator_servers_listening 1\n")) << parsed.toStdString();
}

// Health must answer 200 while readiness is still 503. The one-second update interval makes the
// mediator pick up the file soon after it is written.
TEST_F(ServiceStatusEndpoints, ready_waits_for_the_first_system_list)
{
    // No system list yet: every fetch fails until the file is there.
    startMediator({"-cloud_db/updateIntervalSec", "1s"});

    const auto health = httpGet(http(), "/health");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ(QByteArray(R"({"status":"running"})"), health.body);

    const auto notReady = httpGet(http(), "/ready");
    EXPECT_EQ(503, notReady.status);
    // Compared as bytes, so the order of the JSON fields and the wording of the reason are part of
    // what is tested.
    EXPECT_EQ(QByteArray(R"({"ready":false,"unmet":[{"condition":"systemListLoaded",)"
        R"("reason":"no system list has been loaded from the cloud database yet"}]})"), notReady.body);

    writeSystems();
    const auto ready = waitForAnswer(http(), "/ready", [](const HttpAnswer& a) { return a.status == 200; });
    EXPECT_EQ(200, ready.status);
    EXPECT_EQ(QByteArray(R"({"ready":true,"unmet":[]})"), ready.body);
    const auto samples = samplesOf(httpGet(http(), "/metrics").body);
    ASSERT_TRUE(samples.count("connection_mediator_cloud_fetch_failures_total"));
    EXPECT_GE(samples.at("connection_mediator_cloud_fetch_failures_total"), 1);
    // Up to the first success every fetch has failed, so the total is the failures plus one: 3
    // failures mean 4 fetches. The page is read right after /ready turns 200, ahead of the next
    // one-second update. How many failures there were depends on timing, hence only a lower bound
    // above.
    EXPECT_EQ(samples.at("connection_mediator_cloud_fetches_total"),
        samples.at("connection_mediator_cloud_fetch_failures_total") + 1);
}

TEST_F(ServiceStatusEndpoints, probes_bypass_the_report_network_rule_and_metrics_do_not)
{
    writeSystems();
    // Loopback is not among the report's readers.
    startMediator({"-http/reportAllowedNetworks", "192.0.2.0/24"});
    // This wait already relies on /ready being open to loopback. It also makes sure that a 403
    // below comes from a mediator that is fully up.
    ASSERT_EQ(200, waitForAnswer(http(), "/ready", [](const HttpAnswer& a) { return a.status == 200; }).status);

    const struct
    {
        const char* path;
        int status;
    } cases[] = {
        {"/health", 200},
        {"/ready", 200},
        {"/metrics", 403},
        {"/mediator/statistics/listening_peers", 403},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.path);
        const auto answer = httpGet(http(), c.path);
        EXPECT_EQ(c.status, answer.status);
        if (c.status == 403)
        {
            // The body tells this refusal from any other 403: it has to name the client address
            // and the setting that excluded it.
            EXPECT_EQ(QByteArray(R"({"error":"forbidden","reason":"client address 127.0.0.1 is not in )"
                R"(http/reportAllowedNetworks"})"), answer.body);
        }
    }
}

} // namespace vela::hpm::test
