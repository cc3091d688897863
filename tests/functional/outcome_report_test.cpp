// The outcome report and the live status over HTTP, after a scripted run of sessions through a
// whole mediator: servers over TCP, clients over UDP, real loopback sockets, the SQLite file.

#include <algorithm>
#include <chrono>
#include <vector>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/http/http_client.h"
#include "tests/functional/mediator_runner.h"
#include "tests/functional/stun_test_peers.h"

namespace vela::hpm::test {
namespace {

using Code = api::NatTraversalResultCode;

// The wall clock is used because the report's range is given in epoch time and compared with the
// UTC times stored for the sessions; a steady clock has no such fixed origin.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

/** Epoch seconds with milliseconds, as the report reads them. */
QString epochSeconds(qint64 ms)
{
    // The remainder is padded to three digits, so 1766500000007 becomes "1766500000.007". Without
    // the padding it would end in ".7", which reads as 700 ms.
    return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The caller needs the built message afterwards too: runSession() picks the answer out by the
// transaction id in its header. The session id passed here must be the same one given to
// ackMessage() and resultMessage(), as it ties the three requests together.
vela::stun::Message connectMessage(const QByteArray& destination, const QByteArray& sessionId)
{
    api::ConnectRequest request;
    request.destinationHostName = destination;
    request.originatingPeerId = "client-1";
    request.connectSessionId = sessionId;
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    request.udpEndpointList = {SocketAddress("10.0.0.5:0")};
    return request.toMessage();
}

vela::stun::Message ackMessage(const QByteArray& sessionId, bool withEndpoints)
{
    api::ConnectionAckRequest ack;
    ack.connectSessionId = sessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    if (withEndpoints)
        ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    return ack.toMessage();
}

// The code set here is what the report groups sessions by, not the answer the mediator gave to the
// connect request. The "silent" session is answered with noReplyFromServer, yet it is counted
// under timedOut because that is what its client reports.
vela::stun::Message resultMessage(const QByteArray& sessionId, Code code)
{
    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = code;
    return result.toMessage();
}

struct Row
{
    qint64 answerLatency = -1; //< -1: never answered
    qint64 resultLatency = 0;
};

// Reads the file through a connection of its own, so the expectations come from the stored rows
// and not from the report under test. The query has no ORDER BY, so callers must not rely on the
// order of the rows.
std::vector<Row> readRows(const QString& path)
{
    std::vector<Row> rows;
    // Qt keeps connection names per process, and adding a name that is already in use replaces
    // that connection. A fresh UUID keeps this one apart from others.
    const QString name = QUuid::createUuid().toString();
    {
        // The handle and the query live in this inner block so that both are gone before
        // removeDatabase() is called; Qt complains about a connection that is still in use
        // otherwise.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        EXPECT_TRUE(database.open());
        QSqlQuery query(database);
        // The third column is needed because a NULL difference converts to 0, which would look
        // like an answer given within the same millisecond. With it, an unanswered session becomes
        // -1 instead.
        EXPECT_TRUE(query.exec(QStringLiteral(
            "SELECT answer_time_utc - start_time_utc, end_time_utc - start_time_utc, answer_time_utc IS NULL "
            "FROM connect_session_statistics")));
        while (query.next())
            rows.push_back({query.value(2).toBool() ? -1 : query.value(0).toLongLong(), query.value(1).toLongLong()});
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

/** Nearest rank over a sorted list, computed by hand for the expectations. */
QJsonObject percentiles(std::vector<qint64> values)
{
    // The vector was taken by value, so sorting leaves the caller's list in its own order.
    std::sort(values.begin(), values.end());
    const auto rank = [&values](int percent)
        {
            const std::size_t n = values.size();
            // With the four sessions of the scripted run, p50 gives (200 + 99) / 100 = 2, the
            // second smallest value, while p95 gives 479 / 100 = 4 and p99 gives 495 / 100 = 4,
            // both the largest. The list must not be empty: the lower bound of 1 still indexes
            // element 0.
            const std::size_t r = (percent * n + 99) / 100; //< ceil(p * n / 100)
            return QJsonValue(values[std::max<std::size_t>(r, 1) - 1]);
        };
    return QJsonObject{
        {"count", static_cast<qint64>(values.size())}, {"p50", rank(50)}, {"p95", rank(95)}, {"p99", rank(99)}};
}

// Every test runs a mediator of its own. The helpers dereference m_mediator, which is null until
// start() has been called, so start() comes first in each test. Helpers that return a value check
// with EXPECT_*, since the fatal ASSERT_* forms work only in functions returning void.
class OutcomeReportFunctional: public ::testing::Test
{
protected:
    void start(std::vector<std::string> args = {})
    {
        // The wait for a server's ack is cut to 300 ms so that the silent session ends quickly.
        // The scripted run also relies on this number when it checks the longest answer latency,
        // so the two must change together.
        args.insert(args.end(), {"-cloudConnect/connectionAckAwaitTimeout", "300ms"});
        m_mediator = std::make_unique<MediatorRunner>(std::move(args));
        ASSERT_TRUE(m_mediator->start());
    }

    /** GET `pathAndQuery`; the status and the body read as JSON. */
    QJsonObject get(const QString& pathAndQuery, int* status = nullptr, QByteArray* rawBody = nullptr)
    {
        vela_http::HttpClient client;
        // Both placeholders are filled in a single arg() call, so percent escapes in the path,
        // such as %20 or %2B, are not taken for placeholders themselves.
        const auto answer = client.get(QUrl(QStringLiteral("http://%1%2")
            .arg(m_mediator->httpEndpoint().toString(), pathAndQuery)));
        // If no answer arrives, the failure is recorded here and an empty object is returned. Its
        // missing fields read as 0 or an empty string, so a later comparison with 0 may still
        // hold, but the test has already failed.
        EXPECT_TRUE(answer) << pathAndQuery.toStdString();
        if (!answer)
            return {};
        // Passing `status` hands the check to the caller; leaving it out means that anything but
        // 200 is a failure. Tests that expect 400, 403 or 404 must therefore pass it.
        if (status)
            *status = answer->statusCode;
        else
            EXPECT_EQ(200, answer->statusCode) << answer->body.toStdString();
        if (rawBody)
            *rawBody = answer->body;
        // A body that is not JSON, such as a script or style sheet, gives an empty object here and
        // no failure. Callers that want such a body ask for `rawBody`.
        return QJsonDocument::fromJson(answer->body).object();
    }

    // The server is registered in system "sys", so a client reaches serverId "srv" as "srv.sys".
    // With `listen` false it counts as registered but not as listening. The caller keeps the
    // returned peer for as long as the server should stay connected.
    std::unique_ptr<TcpStunPeer> addServer(const QByteArray& serverId, bool listen)
    {
        auto server = std::make_unique<TcpStunPeer>();
        EXPECT_TRUE(server->connect(m_mediator->stunEndpoint()));
        EXPECT_TRUE(server->registerAndListen("sys", serverId, {SocketAddress("192.0.2.1:7001")}, listen));
        return server;
    }

    /** One session to srv.sys: the server acks (with or without endpoints) or stays silent. */
    void runSession(TcpStunPeer* server, const QByteArray& sessionId, bool ack, bool ackEndpoints,
        api::ResultCode expectedAnswer, Code reported, bool checkRunning = false)
    {
        UdpStunClient client;
        const auto connect = connectMessage("srv.sys", sessionId);
        // Only sent, not awaited: the answer depends on what the server does next, so waiting for
        // it here would keep the ack below from ever being sent.
        ASSERT_TRUE(client.send(m_mediator->stunEndpoint(), connect));
        // The indication shows that the mediator has taken up the session and told the server, so
        // the ack that follows refers to a session that exists.
        ASSERT_TRUE(server->waitIndication());
        if (ack)
        {
            ASSERT_TRUE(server->request(ackMessage(sessionId, ackEndpoints)));
        }
        // Comes soon after an ack, or only once the 300 ms ack wait has run out if the server
        // stayed silent.
        const auto answer = client.receive(connect.header.transactionId);
        ASSERT_TRUE(answer);
        EXPECT_EQ(expectedAnswer, resultCodeOf(*answer));
        // The session counts as running between the answer to the client and the client's own
        // result, so this is the one place where the live count of 1 can be seen without a race.
        if (checkRunning)
        {
            EXPECT_EQ(1, get("/mediator/statistics/live")["sessionsRunning"].toInt());
        }
        // Waiting for the answer matters: the row is committed before it is sent, so when
        // runSession() returns the session can be read from the file.
        const auto resultAnswer = client.request(m_mediator->stunEndpoint(), resultMessage(sessionId, reported));
        ASSERT_TRUE(resultAnswer);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*resultAnswer));
    }

    // Destroyed with the fixture, after the test body's locals, so the server peers close their
    // connections while the mediator is still up.
    std::unique_ptr<MediatorRunner> m_mediator;
};

} // namespace

TEST_F(OutcomeReportFunctional, scripted_run_is_counted_exactly)
{
    start();
    // One second of slack on either side, here and at `until`, keeps sessions at the edges inside
    // the range. The range is still far shorter than the 3600 s step, so the report has exactly
    // one step.
    const qint64 since = nowMs() - 1000;
    const auto server = addServer("srv", /*listen*/ true);
    const auto idle = addServer("idle", /*listen*/ false);

    // Two servers are registered but only "srv" listens, which shows that the two counts are kept
    // separately. The zeros are the baseline for the second look at the end of the test.
    const QJsonObject before = get("/mediator/statistics/live");
    EXPECT_EQ(2, before["registeredServers"].toInt());
    EXPECT_EQ(1, before["listeningServers"].toInt());
    EXPECT_EQ(0, before["boundClients"].toInt());
    EXPECT_EQ(0, before["sessionsRunning"].toInt());
    EXPECT_EQ(QStringLiteral("off"), before["cloud"].toObject()["state"].toString());
    const QJsonObject database = before["database"].toObject();
    EXPECT_EQ(QStringLiteral("ok"), database["state"].toString());
    EXPECT_EQ(QStringLiteral("sqlite"), database["driver"].toString());
    EXPECT_EQ(0, database["recordsStored"].toInt());
    // The conditions of /ready, as /ready itself tells them.
    EXPECT_EQ((QJsonObject{{"ready", true}, {"unmet", QJsonArray()}}), before["readiness"].toObject());

    // Two that work, one whose connection the server refuses (the client reports the failed TCP
    // connection), one the server never answers. (An ack without endpoints ends its session at
    // once, so the client's later result finds none and stores nothing.)
    runSession(server.get(), "ok-1", true, true, api::ResultCode::ok, Code::ok);
    runSession(server.get(), "ok-2", true, true, api::ResultCode::ok, Code::ok);
    // The server does ack this one, so the connect request is answered with ok; the session fails
    // only through the code its client reports.
    runSession(server.get(), "refused", true, true, api::ResultCode::ok, Code::tcpConnectFailed);
    runSession(server.get(), "silent", false, false, api::ResultCode::noReplyFromServer, Code::timedOut,
        /*checkRunning*/ true);
    const qint64 until = nowMs() + 1000;

    // Every result was answered once its row was committed: the rows are in the file.
    const auto rows = readRows(m_mediator->statisticsDatabasePath());
    ASSERT_EQ(4u, rows.size());
    // The expected percentiles are built from the latencies stored in the file, as timings vary
    // from run to run and cannot be written down in advance.
    std::vector<qint64> answerLatencies, resultLatencies;
    for (const Row& row: rows)
    {
        ASSERT_GE(row.answerLatency, 0) << "every session here was answered";
        answerLatencies.push_back(row.answerLatency);
        resultLatencies.push_back(row.resultLatency);
    }
    // The silent server's session was answered when the ack wait ran out.
    EXPECT_GE(*std::max_element(answerLatencies.begin(), answerLatencies.end()), 300);

    // Used for the totals and for the single step, which must agree because that step covers the
    // whole range. The success rate is 2 of 4, and the silent session counts under udpHolePunching
    // although its server never acked.
    const QJsonObject counts{
        {"sessions", 4}, {"succeeded", 2}, {"failed", 2}, {"successRate", 0.5},
        {"byResultCode", QJsonObject{{"ok", 2}, {"tcpConnectFailed", 1}, {"timedOut", 1}}},
        {"byConnectionMethod", QJsonObject{{"udpHolePunching", 4}}},
    };
    QJsonObject step = counts;
    // The step begins at `since` itself, to the millisecond, and is not aligned to a full hour.
    // Formatting in UTC is what makes the literal Z at the end true.
    step.insert("start", QDateTime::fromMSecsSinceEpoch(since, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    step.insert("startMs", since);
    // The report is compared as a whole, so an extra, missing or renamed field fails the test. Key
    // order does not matter, but array order does: the two failing codes, tied at one session
    // each, must come as listed. Each is 1 of 2 failures, hence the share of 0.5.
    const QJsonObject expected{
        {"since", QDateTime::fromMSecsSinceEpoch(since, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzzZ")},
        {"until", QDateTime::fromMSecsSinceEpoch(until, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzzZ")},
        {"sinceMs", since},
        {"untilMs", until},
        {"stepSeconds", 3600},
        {"totals", counts},
        {"steps", QJsonArray{step}},
        {"answerLatencyMs", percentiles(answerLatencies)},
        {"resultLatencyMs", percentiles(resultLatencies)},
        {"topFailingResultCodes", QJsonArray{
            QJsonObject{{"resultCode", "tcpConnectFailed"}, {"code", 6}, {"sessions", 1}, {"shareOfFailures", 0.5}},
            QJsonObject{{"resultCode", "timedOut"}, {"code", 10}, {"sessions", 1}, {"shareOfFailures", 0.5}},
        }},
    };
    const QJsonObject report = get(QStringLiteral("/mediator/statistics/outcomes?since=%1&until=%2&step=3600")
        .arg(epochSeconds(since), epochSeconds(until)));
    EXPECT_EQ(expected, report) << QJsonDocument(report).toJson().toStdString();

    // The same range in ISO 8601 gives the same report.
    const QJsonObject iso = get(QStringLiteral("/mediator/statistics/outcomes?since=%1&until=%2&step=3600")
        .arg(expected["since"].toString(), expected["until"].toString()).replace("+", "%2B"));
    EXPECT_EQ(expected, iso) << QJsonDocument(iso).toJson().toStdString();

    // A range after the run holds nothing.
    const QJsonObject later = get(QStringLiteral("/mediator/statistics/outcomes?since=%1&until=%2")
        .arg(epochSeconds(until), epochSeconds(until + 120'000)));
    // This range starts at `until`, a second past the end of the run, and lasts 120 s. Empty steps
    // are still listed, so 120 / 60 gives two of them.
    EXPECT_EQ(0, later["totals"].toObject()["sessions"].toInt());
    EXPECT_EQ(2, later["steps"].toArray().size()) << "two steps of the default 60 s";

    const QJsonObject after = get("/mediator/statistics/live");
    EXPECT_EQ(0, after["sessionsRunning"].toInt());
    EXPECT_EQ(4, after["database"].toObject()["recordsStored"].toInt());
    EXPECT_EQ(0, after["database"].toObject()["recordsFailed"].toInt());
}

// Each query breaks one rule and must be turned down with status 400, the error badRequest and a
// reason that names the problem.
TEST_F(OutcomeReportFunctional, bad_requests_get_a_reason)
{
    start();
    struct Case
    {
        const char* query;
        // Only the start of the reason is compared, since some reasons go on with values that
        // depend on the clock, such as the length of a range ending now.
        const char* reasonStart;
    };
    // Bounds left out take defaults: step=1 alone yields 3600 steps, so the default range is one
    // hour. Epoch values are plain seconds with at most three decimals, hence 2000 shows up as
    // 00:33:20 and a fourth decimal is refused. Equal bounds are refused as well, and the last
    // case shows that escapes are decoded before the value is read and quoted.
    const Case cases[] = {
        {"?since=yesterday", "since 'yesterday' does not read"},
        {"?until=2026-12-23T19:00:00", "until '2026-12-23T19:00:00' does not read"}, //< no zone
        {"?since=2026-13-01T00:00:00Z", "since '2026-13-01T00:00:00Z' does not read"},
        {"?since=-5", "since '-5' does not read"},
        {"?since=1e9", "since '1e9' does not read"},
        {"?since=1766500000.1234", "since '1766500000.1234' does not read"},
        {"?since=now-1x", "since 'now-1x' does not read"},
        {"?since=99999999999999", "since '99999999999999' does not read"},
        {"?since=2000&until=1000", "since (1970-01-01T00:33:20.000Z) must be before until"},
        {"?since=1000&until=1000", "since (1970-01-01T00:16:40.000Z) must be before until"},
        {"?step=0", "step '0' is not a whole number of seconds from 1 to 86400"},
        {"?step=86401", "step '86401' is not a whole number of seconds from 1 to 86400"},
        {"?step=1.5", "step '1.5' is not a whole number"},
        {"?step=1", "step 1 s cuts the range into 3600 steps; at most 1440 are served"},
        {"?since=0&until=now", "The range of "},
        {"?since=now-60&since=now-120", "Parameter 'since' is given more than once"},
        {"?sinse=now", "Unknown parameter 'sinse'"},
        {"?format=xml", "Unknown parameter 'format'"},
        {"?since=now-60;DROP%20TABLE%20connect_session_statistics", "since 'now-60;DROP TABLE"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.query);
        int status = 0;
        const QJsonObject answer = get(QStringLiteral("/mediator/statistics/outcomes") + c.query, &status);
        EXPECT_EQ(400, status);
        EXPECT_EQ(QStringLiteral("badRequest"), answer["error"].toString());
        EXPECT_TRUE(answer["reason"].toString().startsWith(c.reasonStart)) << answer["reason"].toString().toStdString();
    }

    int status = 0;
    // The query is over 1100 characters long. Its parameter x is unknown too, so the status alone
    // would not tell which rule refused it; the check of the reason does.
    const QString longQuery = QStringLiteral("?since=now&x=") + QString(1100, 'a');
    const QJsonObject tooLong = get(QStringLiteral("/mediator/statistics/outcomes") + longQuery, &status);
    EXPECT_EQ(400, status);
    EXPECT_TRUE(tooLong["reason"].toString().contains("at most 1024 are read")) << tooLong["reason"].toString().toStdString();

    // The table is still there, and a good request is served.
    const QJsonObject fine = get("/mediator/statistics/outcomes?since=now-3600&until=now&step=60&format=JSON");
    // 3600 s in steps of 60 s gives 60, well under the limit of 1440. The request also carries
    // format=JSON, which is accepted while format=xml is refused above.
    EXPECT_EQ(60, fine["steps"].toArray().size());
    EXPECT_EQ(0, fine["totals"].toObject()["sessions"].toInt());
}

TEST_F(OutcomeReportFunctional, only_the_report_networks_get_the_pages)
{
    start({"-http/reportAllowedNetworks", "10.0.0.0/8"});
    for (const char* path: {"/mediator/statistics/outcomes", "/mediator/statistics/live", "/mediator/dashboard",
        "/mediator/dashboard/dashboard.js", "/mediator/dashboard/chart.min.js"})
    {
        SCOPED_TRACE(path);
        int status = 0;
        const QJsonObject answer = get(path, &status);
        EXPECT_EQ(403, status);
        EXPECT_EQ(QStringLiteral("forbidden"), answer["error"].toString());
        EXPECT_EQ(QStringLiteral("client address 127.0.0.1 is not in http/reportAllowedNetworks"),
            answer["reason"].toString());
    }
}

TEST_F(OutcomeReportFunctional, dashboard_files_are_served_from_the_build)
{
    start();
    struct Case
    {
        const char* path;
        // A piece of text expected in that file, enough to tell it from an error page or from one
        // of the other files.
        const char* contains;
    };
    const Case cases[] = {
        {"/mediator/dashboard", "<canvas id=\"sessionsChart\""},
        {"/mediator/dashboard/dashboard.css", "prefers-color-scheme: dark"},
        {"/mediator/dashboard/dashboard.js", "/mediator/statistics/live"},
        {"/mediator/dashboard/chart.min.js", "Chart.js v"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.path);
        int status = 0;
        QByteArray body;
        get(c.path, &status, &body);
        EXPECT_EQ(200, status);
        EXPECT_TRUE(body.contains(c.contains));
        // Nothing on the page points anywhere but the mediator.
        if (QByteArray(c.path).endsWith("dashboard"))
        {
            // Looks for absolute and protocol-relative addresses. Only the page itself is
            // searched; the other paths end in .css or .js and do not enter this branch.
            EXPECT_FALSE(body.contains("http://") || body.contains("https://") || body.contains("//cdn"));
        }
    }
    // An unknown name under the dashboard path must give 404, not the page itself.
    int status = 0;
    get("/mediator/dashboard/missing.js", &status);
    EXPECT_EQ(404, status);
}

} // namespace vela::hpm::test
