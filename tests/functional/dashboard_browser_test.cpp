// The dashboard as a browser shows it: the mediator serves the page, headless Chromium loads it
// (nothing but the mediator is reachable from the page), and the numbers in the rendered page are
// compared with the JSON the page reads. Screenshots are kept in the build tree.

#include <unistd.h>

#include <map>
#include <optional>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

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

/** Chromium: VELA_CHROMIUM when set, else chromium or chromium-browser on PATH. */
QString findChromium()
{
    const QString configured = QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELA_CHROMIUM"));
    if (!configured.isEmpty())
        return configured;
    for (const char* name: {"chromium", "chromium-browser"})
    {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

bool isCi()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("CI")) == QLatin1String("true");
}

/** Runs Chromium headless on `url` with `extraArgs`; its standard output, or none when it fails. */
std::optional<QByteArray> runChromium(const QString& chromium, const QString& url, QStringList extraArgs, QString* error)
{
    QTemporaryDir profile; //< a new, empty profile every run
    if (!profile.isValid())
    {
        *error = QStringLiteral("no temporary folder for the profile");
        return std::nullopt;
    }
    QStringList args{
        QStringLiteral("--headless"), QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
        QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
        QStringLiteral("--hide-scrollbars"),
        QStringLiteral("--user-data-dir=%1").arg(profile.path()),
        // Virtual time runs on while the page waits for timers, and stops while it fetches; the
        // budget covers the first fetches, the charts and a refresh or two.
        QStringLiteral("--virtual-time-budget=12000"),
    };
    if (::geteuid() == 0)
        args.push_back(QStringLiteral("--no-sandbox")); //< Chromium refuses to run as root otherwise
    args.append(extraArgs);
    args.push_back(url);

    QProcess process;
    process.start(chromium, args);
    if (!process.waitForStarted(30'000))
    {
        *error = QStringLiteral("%1 did not start: %2").arg(chromium, process.errorString());
        return std::nullopt;
    }
    process.closeWriteChannel();
    // A generous deadline for the whole run; Chromium ends by itself once the budget is spent.
    if (!process.waitForFinished(120'000))
    {
        process.kill();
        process.waitForFinished(10'000);
        *error = QStringLiteral("Chromium did not finish within 120 s");
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    {
        *error = QStringLiteral("Chromium exited with %1: %2")
            .arg(process.exitCode()).arg(QString::fromUtf8(process.readAllStandardError().right(2000)));
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

/** The data-value attribute of the element with each id in the rendered page. */
std::map<QString, QString> shownValues(const QString& dom)
{
    std::map<QString, QString> values;
    static const QRegularExpression element(
        QStringLiteral("id=\"([A-Za-z]+)\"[^>]*?data-(?:value|points)=\"([^\"]*)\""));
    auto it = element.globalMatch(dom);
    while (it.hasNext())
    {
        const auto match = it.next();
        values[match.captured(1)] = match.captured(2);
    }
    return values;
}

QJsonObject getJson(const SocketAddress& http, const QString& pathAndQuery)
{
    vela_http::HttpClient client;
    const auto answer = client.get(QUrl(QStringLiteral("http://%1%2").arg(http.toString(), pathAndQuery)));
    EXPECT_TRUE(answer && answer->statusCode == 200) << pathAndQuery.toStdString();
    return answer ? QJsonDocument::fromJson(answer->body).object() : QJsonObject();
}

void runSession(const MediatorRunner& mediator, TcpStunPeer* server, const QByteArray& sessionId,
    api::NatTraversalResultCode reported)
{
    UdpStunClient client;
    api::ConnectRequest connect;
    connect.destinationHostName = "srv.sys";
    connect.originatingPeerId = "client-1";
    connect.connectSessionId = sessionId;
    connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
    const auto connectMessage = connect.toMessage();
    ASSERT_TRUE(client.send(mediator.stunEndpoint(), connectMessage));
    ASSERT_TRUE(server->waitIndication());
    api::ConnectionAckRequest ack;
    ack.connectSessionId = sessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    ASSERT_TRUE(server->request(ack.toMessage()));
    ASSERT_TRUE(client.receive(connectMessage.header.transactionId));
    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = reported;
    const auto answer = client.request(mediator.stunEndpoint(), result.toMessage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
}

} // namespace

TEST(DashboardBrowser, page_shows_the_live_numbers_and_the_charts)
{
    const QString chromium = findChromium();
    if (chromium.isEmpty())
    {
        if (isCi())
            FAIL() << "Chromium not found (CI=true): install it with scripts/setup.sh or set VELA_CHROMIUM";
        GTEST_SKIP() << "Chromium not found: install it with scripts/setup.sh or set VELA_CHROMIUM";
    }

    MediatorRunner mediator;
    ASSERT_TRUE(mediator.start());
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(mediator.stunEndpoint()));
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
    TcpStunPeer idle;
    ASSERT_TRUE(idle.connect(mediator.stunEndpoint()));
    ASSERT_TRUE(idle.registerAndListen("sys", "idle", {SocketAddress("192.0.2.1:7002")}, /*listen*/ false));
    runSession(mediator, &server, "ok-1", api::NatTraversalResultCode::ok);
    runSession(mediator, &server, "ok-2", api::NatTraversalResultCode::ok);
    runSession(mediator, &server, "failed-1", api::NatTraversalResultCode::udtConnectFailed);

    const QString url = QStringLiteral("http://%1/mediator/dashboard").arg(mediator.httpEndpoint().toString());
    QString error;
    const auto dom = runChromium(chromium, url, {QStringLiteral("--dump-dom")}, &error);
    ASSERT_TRUE(dom) << error.toStdString();
    const QString page = QString::fromUtf8(*dom);
    ASSERT_TRUE(page.contains(QStringLiteral("<body data-state=\"ready\">")))
        << "the page did not finish its first refresh: " << page.left(4000).toStdString();

    // The numbers the page shows are those of the JSON it reads (nothing changes meanwhile).
    const QJsonObject live = getJson(mediator.httpEndpoint(), "/mediator/statistics/live");
    const QJsonObject report = getJson(mediator.httpEndpoint(),
        "/mediator/statistics/outcomes?since=now-3600&until=now&step=60");
    const auto shown = shownValues(page);
    for (const char* key: {"registeredServers", "listeningServers", "boundClients", "sessionsRunning"})
    {
        SCOPED_TRACE(key);
        ASSERT_TRUE(shown.count(key));
        EXPECT_EQ(QString::number(live[key].toInt()), shown.at(key));
    }
    EXPECT_EQ(QStringLiteral("2"), shown.at("registeredServers"));
    EXPECT_EQ(QStringLiteral("1"), shown.at("listeningServers"));
    EXPECT_EQ(live["cloud"].toObject()["state"].toString(), shown.at("cloudState"));
    EXPECT_EQ(live["database"].toObject()["state"].toString(), shown.at("databaseState"));
    ASSERT_TRUE(live["readiness"].toObject()["ready"].toBool());
    EXPECT_EQ(QStringLiteral("ready"), shown.at("readyState"));

    const QJsonObject totals = report["totals"].toObject();
    EXPECT_EQ(3, totals["sessions"].toInt());
    EXPECT_EQ(QString::number(totals["sessions"].toInt()), shown.at("sessionsLastHour"));
    EXPECT_DOUBLE_EQ(totals["successRate"].toDouble(), shown.at("successRate").toDouble());
    EXPECT_DOUBLE_EQ(2.0 / 3.0, shown.at("successRate").toDouble());
    EXPECT_DOUBLE_EQ(totals["sessions"].toInt() / 60.0, shown.at("sessionsPerMinute").toDouble());
    const QJsonObject answer = report["answerLatencyMs"].toObject();
    EXPECT_EQ(QStringLiteral("%1,%2,%3").arg(answer["p50"].toInt()).arg(answer["p95"].toInt()).arg(answer["p99"].toInt()),
        shown.at("answerLatency"));

    // Each chart holds the points of the report: two bars per step, one rate per step with
    // sessions, a slice per result code, three percentiles of each latency.
    int stepsWithSessions = 0;
    for (const auto& step: report["steps"].toArray())
        stepsWithSessions += step.toObject()["sessions"].toInt() > 0 ? 1 : 0;
    EXPECT_EQ(QString::number(2 * report["steps"].toArray().size()), shown.at("sessionsChart"));
    EXPECT_EQ(QString::number(stepsWithSessions), shown.at("successChart"));
    EXPECT_EQ(QString::number(totals["byResultCode"].toObject().size()), shown.at("outcomesChart"));
    EXPECT_EQ(QStringLiteral("6"), shown.at("latencyChart"));
    EXPECT_TRUE(page.contains(QStringLiteral("<tr data-code=\"udtConnectFailed\"><td>udtConnectFailed</td><td>1</td>")))
        << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("<span id=\"error\" role=\"status\"></span>")));

    // Screenshots, light and dark, wide and narrow, kept as artefacts of the test run. 500 px is the
    // narrowest window headless Chromium lays a page out in (a smaller one is cropped, not narrowed).
    const QString artifacts = QStringLiteral(VELA_TEST_ARTIFACT_DIR);
    ASSERT_TRUE(QDir().mkpath(artifacts));
    struct Shot
    {
        const char* file;
        const char* size;
        bool dark;
    };
    for (const Shot& shot: {Shot{"dashboard.png", "1280,1150", false}, Shot{"dashboard-dark.png", "1280,1150", true},
        Shot{"dashboard-narrow.png", "500,2600", false}})
    {
        SCOPED_TRACE(shot.file);
        const QString path = artifacts + QLatin1Char('/') + QString::fromLatin1(shot.file);
        QFile::remove(path);
        QStringList args{QStringLiteral("--window-size=%1").arg(shot.size), QStringLiteral("--screenshot=%1").arg(path)};
        if (shot.dark)
            args.push_back(QStringLiteral("--force-dark-mode"));
        ASSERT_TRUE(runChromium(chromium, url, args, &error)) << error.toStdString();
        EXPECT_GT(QFileInfo(path).size(), 10'000) << path.toStdString();
    }
}

} // namespace vela::hpm::test
