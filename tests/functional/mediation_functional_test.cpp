// Connection mediation end to end: the mediator runs from exec(); a server registers over TCP, a
// client asks to connect over UDP, over real loopback sockets.

#include <atomic>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/utils/service.h"
#include "src/http/http_server.h"
#include "src/process/mediator_service.h"
#include "tests/functional/mediator_runner.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

// Passed to the mediator as an argument and expected back unchanged in the connect response; no
// test connects to it.
constexpr char kRelayUrl[] = "http://relay.example.com:3349";

std::vector<SocketAddress> endpoints(std::initializer_list<const char*> texts)
{
    std::vector<SocketAddress> result;
    for (const char* text: texts)
        result.emplace_back(text);
    return result;
}

// Client name and peer info are fixed, so a test can recognise them in the event the server gets.
// Each toMessage() call yields a message with its own transaction id: a retransmission must reuse
// the same message object, while a second call makes a new request for the same session.
api::ConnectRequest connectRequest(
    QByteArray destination,
    QByteArray sessionId,
    api::ConnectionMethods methods = api::ConnectionMethod::udpHolePunching)
{
    api::ConnectRequest request;
    request.destinationHostName = std::move(destination);
    request.originatingPeerId = "client-1";
    request.connectSessionId = std::move(sessionId);
    request.connectionMethods = methods;
    // Port 0 is filled in by the mediator: the server is told this host with the source port of
    // the client's datagram.
    request.udpEndpointList = endpoints({"10.0.0.5:0"});
    request.peerInfo = 42;
    return request;
}

// Ports 7002 and 7003 differ from the 7001 a server registers with, so an endpoint in the connect
// response shows where it came from. Only the session id ties the ack to its session; it names no
// server.
api::ConnectionAckRequest ackRequest(QByteArray sessionId)
{
    api::ConnectionAckRequest ack;
    ack.connectSessionId = std::move(sessionId);
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.tcpEndpointList = endpoints({"192.0.2.1:7002"});
    ack.udpEndpointList = endpoints({"192.0.2.1:7003"});
    ack.peerInfo = 7;
    return ack;
}

// Reporting a result is what leads to a session's statistics row; in the tests that read the
// table, a session whose client never reports leaves none.
vela::stun::Message resultMessage(
    QByteArray sessionId, api::NatTraversalResultCode code = api::NatTraversalResultCode::ok)
{
    api::ConnectionResultRequest result;
    result.connectSessionId = std::move(sessionId);
    result.resultCode = code;
    return result.toMessage();
}

// Reports problems with EXPECT and still returns an event, a default-built one when no message
// came, so the caller can go on. Several tests drop the result and call it just to check that the
// server was told.
api::ConnectionRequestedEvent parseIndication(const boost::optional<vela::stun::Message>& message)
{
    api::ConnectionRequestedEvent event;
    EXPECT_TRUE(message);
    if (message)
    {
        EXPECT_EQ(0xF0, message->header.method);
        EXPECT_TRUE(event.parse(*message)) << event.errorText().toStdString();
    }
    return event;
}

struct StatisticsRow
{
    qint64 startTime = 0;
    qint64 endTime = 0;
    // Starts at -1 because 0 is the code stored for a successful session; a row never filled in
    // cannot pass for one.
    int resultCode = -1;
    QByteArray sessionId;
    QByteArray originatingHostEndpoint;
    QByteArray originatingHostName;
    QByteArray destinationHostEndpoint;
    QByteArray destinationHostName;
};

/** Every row of the statistics table, read from the file. */
std::vector<StatisticsRow> readStatistics(const QString& path)
{
    std::vector<StatisticsRow> rows;
    const QString connectionName = QUuid::createUuid().toString();
    {
        // The inner block ends the life of the QSqlDatabase and the QSqlQuery before
        // removeDatabase() below. Qt requires that no handle or query on a connection is left when
        // it is removed.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        database.setDatabaseName(path);
        EXPECT_TRUE(database.open());
        QSqlQuery query(database);
        EXPECT_TRUE(query.exec(QStringLiteral(
            "SELECT start_time_utc, end_time_utc, result_code, session_id, "
            "originating_host_endpoint, originating_host_name, destination_host_endpoint, "
            "destination_host_name FROM connect_session_statistics ORDER BY id")));
        while (query.next())
        {
            StatisticsRow row;
            row.startTime = query.value(0).toLongLong();
            row.endTime = query.value(1).toLongLong();
            row.resultCode = query.value(2).toInt();
            row.sessionId = query.value(3).toByteArray();
            row.originatingHostEndpoint = query.value(4).toByteArray();
            row.originatingHostName = query.value(5).toByteArray();
            row.destinationHostEndpoint = query.value(6).toByteArray();
            row.destinationHostName = query.value(7).toByteArray();
            rows.push_back(row);
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return rows;
}

class MediationFunctional: public ::testing::Test
{
protected:
    // The arguments are copied to m_args before they are moved into the runner, since
    // expectedParams() needs them later. They come as name and value pairs.
    void startMediator(std::vector<std::string> args = {})
    {
        m_args = args;
        m_mediator = std::make_unique<MediatorRunner>(std::move(args));
        ASSERT_TRUE(m_mediator->start());
    }

    // Needs a running mediator. The returned peer holds the server's connection: while it lives,
    // the server is known as serverId.systemId, e.g. "srv.sys". With listen false it registers
    // without being open for connections, and connect requests to it are refused.
    std::unique_ptr<TcpStunPeer> addServer(
        const QByteArray& systemId, const QByteArray& serverId, bool listen = true)
    {
        auto server = std::make_unique<TcpStunPeer>();
        EXPECT_TRUE(server->connect(m_mediator->stunEndpoint()));
        EXPECT_TRUE(server->registerAndListen(systemId, serverId, endpoints({"192.0.2.1:7001"}), listen));
        return server;
    }

    // Builds settings from the very arguments the mediator was started with, so a test that
    // overrides a timeout expects the overridden value. The cast reduces the result to the base
    // class, the part compared with the event and the response.
    api::ConnectionParameters expectedParams() const
    {
        std::vector<std::string> args = m_args;
        const auto settings = makeSettings(args);
        return static_cast<const api::ConnectionParameters&>(settings->connectionParameters());
    }

    SocketAddress stun() const { return m_mediator->stunEndpoint(); }

    std::vector<std::string> m_args;
    std::unique_ptr<MediatorRunner> m_mediator;
};

// Walks one session through all its steps: request, indication, ack, answer, result, row. A second
// session varies the host name and the ack's transport and is left without a result, to show that
// it gets no row.
TEST_F(MediationFunctional, client_reaches_server_and_the_result_is_stored)
{
    startMediator({"-trafficRelay/url", kRelayUrl});
    const auto server = addServer("sys", "srv");
    UdpStunClient serverUdp; //< the server's UDP side, which acks
    UdpStunClient client;

    // By full host name; the server acks over UDP.
    const vela::stun::Message connect = connectRequest("srv.sys", "session-full").toMessage();
    ASSERT_TRUE(client.send(stun(), connect));

    const auto event = parseIndication(server->waitIndication());
    EXPECT_EQ("session-full", event.connectSessionId);
    EXPECT_EQ("client-1", event.originatingPeerId);
    // The request's source address first; the port-0 endpoint gets the source port.
    EXPECT_EQ(std::vector<SocketAddress>({client.localAddress(),
        SocketAddress(HostAddress("10.0.0.5"), client.localAddress().port())}),
        event.udpEndpointList);
    EXPECT_EQ(api::ConnectionMethods(api::ConnectionMethod::udpHolePunching), event.connectionMethods);
    EXPECT_EQ(42, event.peerInfo);
    EXPECT_EQ(expectedParams(), event.params);

    // The ack comes from a UDP socket the mediator has not seen before and is matched by its
    // session id. Its source address is kept: it heads the UDP endpoints given to the client and
    // becomes the destination endpoint in the statistics.
    const auto ackAnswer = serverUdp.request(stun(), ackRequest("session-full").toMessage());
    ASSERT_TRUE(ackAnswer);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, ackAnswer->header.messageClass);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*ackAnswer));

    const auto answer = client.receive(connect.header.transactionId);
    ASSERT_TRUE(answer);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, answer->header.messageClass);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
    api::ConnectResponse response;
    ASSERT_TRUE(response.parse(*answer)) << response.errorText().toStdString();
    EXPECT_EQ(endpoints({"192.0.2.1:7001", "192.0.2.1:7002"}), response.tcpEndpointList);
    EXPECT_EQ(std::vector<SocketAddress>({serverUdp.localAddress(), SocketAddress("192.0.2.1:7003")}),
        response.udpEndpointList);
    EXPECT_EQ("srv.sys", response.destinationHostFullName);
    ASSERT_TRUE(response.trafficRelayUrl);
    EXPECT_EQ(kRelayUrl, *response.trafficRelayUrl);
    EXPECT_EQ(expectedParams(), response.params);
    EXPECT_EQ(7, response.peerInfo);

    // A retransmission gets the identical answer; the server is not asked again.
    ASSERT_TRUE(client.send(stun(), connect));
    const auto repeated = client.receive(connect.header.transactionId);
    ASSERT_TRUE(repeated);
    // Serialized bytes are compared, so a difference in an attribute, in their order or in the
    // transaction id would show.
    EXPECT_EQ(answer->serialize(), repeated->serialize());
    // Copies under ids of their own: the same answer under each copy's id, the id alone differs.
    for (int i = 0; i < 3; ++i)
    {
        vela::stun::Message copy = connectRequest("srv.sys", "session-full").toMessage();
        ASSERT_NE(connect.header.transactionId, copy.header.transactionId);
        ASSERT_TRUE(client.send(stun(), copy));
        auto copyAnswer = client.receive(copy.header.transactionId);
        ASSERT_TRUE(copyAnswer);
        // With the copy's id overwritten by the original one, equal bytes prove that nothing but
        // the id differed.
        copyAnswer->header.transactionId = connect.header.transactionId;
        EXPECT_EQ(answer->serialize(), copyAnswer->serialize());
    }

    const auto resultAnswer = client.request(stun(), resultMessage("session-full"));
    ASSERT_TRUE(resultAnswer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*resultAnswer));

    // By bare system id; the server acks over its TCP connection.
    UdpStunClient client2;
    // "sys" names the system alone; as it has one server, the request goes to srv, and the
    // response gives the full name srv.sys.
    const vela::stun::Message connect2 = connectRequest("sys", "session-bare").toMessage();
    ASSERT_TRUE(client2.send(stun(), connect2));
    EXPECT_EQ("session-bare", parseIndication(server->waitIndication()).connectSessionId);
    const auto tcpAckAnswer = server->request(ackRequest("session-bare").toMessage());
    ASSERT_TRUE(tcpAckAnswer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*tcpAckAnswer));
    const auto answer2 = client2.receive(connect2.header.transactionId);
    ASSERT_TRUE(answer2);
    api::ConnectResponse response2;
    ASSERT_TRUE(response2.parse(*answer2));
    EXPECT_EQ("srv.sys", response2.destinationHostFullName);
    // An ack over TCP brings no UDP source address, so the list holds the ack's own 7003 and
    // nothing else.
    EXPECT_EQ(endpoints({"192.0.2.1:7003"}), response2.udpEndpointList);
    // Two sessions, two indications, both consumed above: the retransmission and the three copies
    // were answered without asking the server.
    EXPECT_EQ(0u, server->pendingIndications());

    // Stopping waits for every queued save; the client of the second session never reported.
    EXPECT_EQ(0, m_mediator->stop());
    const auto rows = readStatistics(m_mediator->statisticsDatabasePath());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("session-full", rows[0].sessionId);
    EXPECT_EQ(client.localAddress().toString().toUtf8(), rows[0].originatingHostEndpoint);
    EXPECT_EQ("client-1", rows[0].originatingHostName);
    EXPECT_EQ(serverUdp.localAddress().toString().toUtf8(), rows[0].destinationHostEndpoint);
    EXPECT_EQ("srv.sys", rows[0].destinationHostName);
    EXPECT_EQ(0, rows[0].resultCode);
    EXPECT_GT(rows[0].startTime, 0);
    EXPECT_LE(rows[0].startTime, rows[0].endTime);
}

// As long as no ack has come, a retransmitted request is passed on to the server again, so it gets
// two indications for one session. A single ack then settles it. After the ack a repeat is
// answered without the server, as the previous test shows.
TEST_F(MediationFunctional, connect_repeated_before_the_ack_reaches_the_server_again)
{
    startMediator();
    const auto server = addServer("sys", "srv");
    UdpStunClient client;
    const vela::stun::Message connect = connectRequest("srv.sys", "session-repeat").toMessage();
    ASSERT_TRUE(client.send(stun(), connect));
    parseIndication(server->waitIndication());
    ASSERT_TRUE(client.send(stun(), connect));
    parseIndication(server->waitIndication());

    ASSERT_TRUE(server->request(ackRequest("session-repeat").toMessage()));
    const auto answer = client.receive(connect.header.transactionId);
    ASSERT_TRUE(answer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
}

// Three ways for an ack not to come. With the wait cut to 300 ms the first two end by timeout; in
// the third the client's repeat makes the mediator find out that the server has left.
TEST_F(MediationFunctional, server_that_does_not_ack_or_goes_away)
{
    vela::test::LogCapture log;
    startMediator({"-cloudConnect/connectionAckAwaitTimeout", "300ms"});

    struct Case
    {
        const char* serverId;
        bool disconnects; //< the server closes its connection once it has been told
        bool retransmitsBeforeTheAnswer; //< the client repeats its request after that
        api::ResultCode expectedCode;
        bool sessionLasts; //< the session waits for the client's result after answering
    };
    // "leaving" shows that a disconnect alone does not end a waiting session: the client still
    // gets noReplyFromServer, the same as from a silent server.
    const Case cases[] = {
        {"silent", false, false, api::ResultCode::noReplyFromServer, true},
        {"leaving", true, false, api::ResultCode::noReplyFromServer, true},
        // The session learns that the server has gone when it tries to tell it again.
        {"gone", true, true, api::ResultCode::serverConnectionClosed, false},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.serverId);
        auto server = addServer("sys", c.serverId);
        const QByteArray destination = QByteArray(c.serverId) + ".sys";
        UdpStunClient client;
        const vela::stun::Message connect =
            connectRequest(destination, "late-" + destination).toMessage();
        ASSERT_TRUE(client.send(stun(), connect));
        parseIndication(server->waitIndication());
        if (c.disconnects)
        {
            server->close();
            // Waits until the mediator itself has noticed the closed connection; a repeat sent
            // earlier could still be passed to that connection, and the case would end by timeout
            // instead.
            EXPECT_TRUE(log.waitFor("Peer " + QString::fromUtf8(destination) + " has disconnected"));
        }
        if (c.retransmitsBeforeTheAnswer)
        {
            ASSERT_TRUE(client.send(stun(), connect));
        }

        const auto answer = client.receive(connect.header.transactionId);
        ASSERT_TRUE(answer);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer->header.messageClass);
        EXPECT_EQ(c.expectedCode, resultCodeOf(*answer));

        // The remembered answer, for as long as the session lasts, whatever the pool says; a
        // session that ended at once is not there any more once its end is logged, and its server
        // neither. (Its answer leaves before its end is applied: a copy sent at once may still
        // meet the session.)
        if (!c.sessionLasts)
        {
            EXPECT_TRUE(log.waitFor(
                "Connect session late-" + QString::fromUtf8(destination) + " to " + QString::fromUtf8(destination) + " ended"));
        }
        // A session that lasts repeats its stored error byte for byte, even for "leaving", whose
        // server is gone by now. For "gone" the request starts from nothing and fails the host
        // lookup.
        ASSERT_TRUE(client.send(stun(), connect));
        const auto repeated = client.receive(connect.header.transactionId);
        ASSERT_TRUE(repeated);
        if (c.sessionLasts)
            EXPECT_EQ(answer->serialize(), repeated->serialize());
        else
            EXPECT_EQ(api::ResultCode::notFound, resultCodeOf(*repeated));
    }

    // Once the server has gone, a new session finds nothing to connect to.
    UdpStunClient client;
    const auto answer = client.request(stun(), connectRequest("gone.sys", "after-gone").toMessage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(api::ResultCode::notFound, resultCodeOf(*answer));
    EXPECT_TRUE(log.contains("Failed connect request from client-1("));
}

// The refusals happen without telling srv, as the last check shows. Three of them share the code
// notFound, so the log text is what tells the reasons apart.
TEST_F(MediationFunctional, refused_connect_requests)
{
    vela::test::LogCapture log;
    startMediator();
    const auto server = addServer("sys", "srv");
    const auto quiet = addServer("sys2", "quiet", /*listen*/ false);

    // Over TCP.
    TcpStunPeer tcpClient;
    ASSERT_TRUE(tcpClient.connect(stun()));
    const auto tcpAnswer = tcpClient.request(connectRequest("srv.sys", "over-tcp").toMessage());
    ASSERT_TRUE(tcpAnswer);
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, tcpAnswer->header.messageClass);
    EXPECT_EQ(api::ResultCode::badRequest, resultCodeOf(*tcpAnswer));
    EXPECT_TRUE(log.waitFor(QStringLiteral(
        "Failed connect request from client-1(%1) to srv.sys, session id over-tcp: "
        "only UDP hole punching is supported for now").arg(tcpClient.localAddress().toString())));

    struct Case
    {
        QByteArray destination;
        api::ConnectionMethods methods;
        const char* expectedLog;
    };
    // The third host exists and listens, but the client does not offer UDP hole punching, so no
    // usable method is left.
    const Case cases[] = {
        {"nobody.sys", 1, "host is unknown"},
        {"quiet.sys2", 1, "host is not listening"},
        {"srv.sys", api::ConnectionMethod::proxy | api::ConnectionMethod::tcpHolePunching,
            "no suitable connection method"},
    };
    UdpStunClient client;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.expectedLog);
        const QByteArray sessionId = "refused-" + c.destination;
        const auto answer = client.request(
            stun(), connectRequest(c.destination, sessionId, c.methods).toMessage());
        ASSERT_TRUE(answer);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer->header.messageClass);
        EXPECT_EQ(api::ResultCode::notFound, resultCodeOf(*answer));
        EXPECT_TRUE(log.waitFor(QStringLiteral("Failed connect request from client-1(%1) to %2, "
            "session id %3: %4").arg(client.localAddress().toString(),
                QString::fromUtf8(c.destination), QString::fromUtf8(sessionId),
                QString::fromLatin1(c.expectedLog))));
    }
    EXPECT_EQ(0u, server->pendingIndications());
}

// Checks both sides of the limit: 64 + 1 = 65 bytes is refused with badRequest and a text for the
// client, 64 bytes starts a session. The two ids use different letters, so the indication can only
// belong to the accepted one.
TEST_F(MediationFunctional, session_id_longer_than_the_column_is_refused_before_any_session)
{
    startMediator();
    const auto server = addServer("sys", "srv");
    UdpStunClient client;
    const auto answer = client.request(
        stun(), connectRequest("srv.sys", QByteArray(api::ConnectRequest::kMaxConnectSessionIdSize + 1, 'x')).toMessage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer->header.messageClass);
    EXPECT_EQ(api::ResultCode::badRequest, resultCodeOf(*answer));
    const auto* error = answer->getAttribute<vela::stun::attrs::ErrorCode>();
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("Connect session id is 65 bytes long; at most 64 are accepted", error->getString());

    // 64 bytes is fine: the server is told.
    ASSERT_TRUE(client.send(stun(), connectRequest("srv.sys", QByteArray(64, 'y')).toMessage()));
    EXPECT_EQ(QByteArray(64, 'y'), parseIndication(server->waitIndication()).connectSessionId);
    EXPECT_EQ(0u, server->pendingIndications());
}

/** Where a test's statistics go: the default SQLite file, or a PostgreSQL schema of its own. */
class StatisticsDatabase
{
public:
    enum class Kind { sqlite, postgresql };

    // For SQLite nothing is prepared: m_schema stays null and the mediator's own default file is
    // used. For PostgreSQL the environment has to be read first, because the schema is created
    // with it.
    explicit StatisticsDatabase(Kind kind): m_kind(kind)
    {
        if (m_kind == Kind::postgresql)
        {
            m_environment = vela::test::PgTestEnvironment::fromEnvironment();
            m_schema = std::make_unique<vela::test::PgTestSchema>(m_environment);
        }
    }

    /** Why the database cannot be used here; empty when it can. */
    QString unavailableReason() const
    {
        QString errorText;
        if (m_kind == Kind::postgresql && !m_environment.serverAnswers(&errorText))
            return errorText;
        if (m_schema && !m_schema->isCreated())
            return m_schema->errorText();
        return QString();
    }

    std::vector<std::string> mediatorArgs() const
    {
        if (m_kind == Kind::sqlite)
            return {};
        // The names alternate with their values. connectOptions sets search_path to the test's
        // schema, so unqualified table names are looked up there, and limits connecting to 5
        // seconds.
        return {"-db/driverName", "QPSQL",
            "-db/hostName", m_environment.host.toStdString(),
            "-db/port", std::to_string(m_environment.port),
            "-db/userName", m_environment.user.toStdString(),
            "-db/password", m_environment.password.toStdString(),
            "-db/name", m_environment.database.toStdString(),
            "-db/connectOptions",
                QStringLiteral("connect_timeout=5;options=-csearch_path=%1").arg(m_schema->name()).toStdString()};
    }

    /** The session ids of every row, in insertion order. */
    std::vector<QByteArray> sessionIds(const MediatorRunner& mediator) const
    {
        std::vector<QByteArray> ids;
        if (m_kind == Kind::sqlite)
        {
            for (const auto& row: readStatistics(mediator.statisticsDatabasePath()))
                ids.push_back(row.sessionId);
            return ids;
        }
        // psql is given the schema-qualified table, since the mediator's search_path applies to
        // its own connections only. `output` holds the rows, one id per line, and is printed if
        // the command fails.
        QString output;
        EXPECT_TRUE(m_environment.runPsql(QStringLiteral(
            "SELECT session_id FROM %1.connect_session_statistics ORDER BY id").arg(m_schema->name()), &output))
            << output.toStdString();
        for (const QString& line: output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            ids.push_back(line.toUtf8());
        return ids;
    }

private:
    const Kind m_kind;
    vela::test::PgTestEnvironment m_environment;
    std::unique_ptr<vela::test::PgTestSchema> m_schema;
};

// Runs the same steps against both databases: a UDP client may send a result more than once, and
// each copy must be answered ok while the table gains one row per session.
TEST_F(MediationFunctional, retransmitted_and_late_results_store_one_row_per_session)
{
    for (const auto kind: {StatisticsDatabase::Kind::sqlite, StatisticsDatabase::Kind::postgresql})
    {
        const bool postgresql = kind == StatisticsDatabase::Kind::postgresql;
        SCOPED_TRACE(postgresql ? "PostgreSQL" : "SQLite");
        StatisticsDatabase database(kind);
        // SQLite never gives a reason. For PostgreSQL an unusable server skips that half on a
        // developer's machine but fails on CI, so it cannot go untested there unnoticed.
        if (const QString reason = database.unavailableReason(); !reason.isEmpty())
        {
            ASSERT_FALSE(vela::test::PgTestEnvironment::isCi()) << reason.toStdString();
            std::cout << "PostgreSQL is not available, that half is skipped: " << reason.toStdString() << std::endl;
            continue;
        }
        startMediator(database.mediatorArgs());
        const auto server = addServer("sys", "srv");

        // Two sessions, each acknowledged and answered.
        UdpStunClient client;
        const QByteArray sessions[] = {"session-a", "session-b"};
        for (const QByteArray& sessionId: sessions)
        {
            const vela::stun::Message connect = connectRequest("srv.sys", sessionId).toMessage();
            ASSERT_TRUE(client.send(stun(), connect));
            EXPECT_EQ(sessionId, parseIndication(server->waitIndication()).connectSessionId);
            const auto ack = server->request(ackRequest(sessionId).toMessage());
            ASSERT_TRUE(ack);
            ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*ack));
            ASSERT_TRUE(client.receive(connect.header.transactionId));
        }

        // Session a: the result and two retransmissions of it (same transaction id), sent at once.
        const vela::stun::Message result = resultMessage("session-a");
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(client.send(stun(), result));
        for (int i = 0; i < 3; ++i)
        {
            const auto answer = client.receive(result.header.transactionId);
            ASSERT_TRUE(answer) << i;
            EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
        }
        // Session b: a result, then a late copy with a new transaction id once it has finished.
        const auto first = client.request(stun(), resultMessage("session-b"));
        ASSERT_TRUE(first);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*first));
        // The late copy carries another result code; it is still answered ok and must not add a
        // second row for session-b.
        const auto late = client.request(stun(), resultMessage("session-b", api::NatTraversalResultCode::udtConnectFailed));
        ASSERT_TRUE(late);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*late));
        // A result for a session that never ran is still unknown.
        const auto unknown = client.request(stun(), resultMessage("session-never"));
        ASSERT_TRUE(unknown);
        EXPECT_EQ(api::ResultCode::notFound, resultCodeOf(*unknown));

        // Every answered result was committed before its answer: the rows are there already.
        EXPECT_EQ((std::vector<QByteArray>{"session-a", "session-b"}), database.sessionIds(*m_mediator));
        // The rows are checked before the stop to show that they do not depend on shutdown, and
        // again after it to show that stopping writes no further ones.
        EXPECT_EQ(0, m_mediator->stop());
        EXPECT_EQ((std::vector<QByteArray>{"session-a", "session-b"}), database.sessionIds(*m_mediator));
        // The mediator goes before `database` leaves scope, so it no longer uses the schema when
        // that object is destroyed; the next round starts a new one.
        m_mediator.reset();
    }
}

// Follows one tunnelled connection in both roles. As a client it is refused like plain TCP; as a
// server it can register and receive indications, and the connect from the UDP client reaches it
// through the tunnel.
TEST_F(MediationFunctional, http_interface)
{
    vela::test::LogCapture log;
    startMediator();
    EXPECT_TRUE(log.contains("STUN Server is running without cloud (debug mode)"));
    EXPECT_TRUE(log.contains(QStringLiteral("HTTP server is listening on { %1 }")
        .arg(m_mediator->httpEndpoint().toString())));
    const auto server = addServer("sys", "srv");

    // STUN through the tunnel reaches the same dispatcher: a connect over it is refused as not UDP.
    TcpStunPeer tunnelled;
    ASSERT_TRUE(tunnelled.connectThroughHttpTunnel(
        m_mediator->httpEndpoint(), QByteArray(http::kStunOverHttpTunnelPath)));
    const auto answer = tunnelled.request(connectRequest("srv.sys", "tunnelled").toMessage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(api::ResultCode::badRequest, resultCodeOf(*answer));

    // A server may register through the tunnel too.
    ASSERT_TRUE(tunnelled.registerAndListen("sys", "tunnelled", endpoints({"192.0.2.9:7009"})));
    UdpStunClient client;
    const vela::stun::Message connect = connectRequest("tunnelled.sys", "via-tunnel").toMessage();
    ASSERT_TRUE(client.send(stun(), connect));
    EXPECT_EQ("via-tunnel", parseIndication(tunnelled.waitIndication()).connectSessionId);
}

TEST_F(MediationFunctional, start_up_ends_when_the_http_port_is_taken)
{
    // Another mediator holds the HTTP port.
    startMediator();
    const std::string takenHttp = m_mediator->httpEndpoint().toString().toStdString();

    vela::test::LogCapture log;
    MediatorRunner second({"-http/addrToListenList", takenHttp});
    EXPECT_FALSE(second.start());
    // stop() hands back the exit code of a mediator that has already given up. The empty list of
    // STUN endpoints checked at the end shows that the failed start reports none as open.
    EXPECT_EQ(vela::utils::Service::kStartupFailureExitCode, second.stop());
    EXPECT_TRUE(log.contains("Failed to bind HTTP server to address ... . "));
    EXPECT_TRUE(log.contains("Failed to initialize http server"));
    EXPECT_TRUE(second.process().impl()->stunEndpoints().empty());
}

// The server never acks, so all 50 sessions are still waiting when stop() is called. Collecting
// the 50 indications first makes sure that they have really started; otherwise the stop could
// overtake datagrams not yet read.
TEST_F(MediationFunctional, stop_while_sessions_run)
{
    vela::test::LogCapture log;
    startMediator();
    const auto server = addServer("sys", "srv");
    UdpStunClient client;
    constexpr int kSessions = 50;
    for (int i = 0; i < kSessions; ++i)
        ASSERT_TRUE(client.send(stun(), connectRequest("srv.sys", "run-" + QByteArray::number(i)).toMessage()));
    for (int i = 0; i < kSessions; ++i)
        parseIndication(server->waitIndication());

    EXPECT_EQ(0, m_mediator->stop());
    EXPECT_TRUE(log.contains("Orvane Mediator Lib is stopped"));
    // Stopped, not finished: no session reached its finish handler.
    EXPECT_FALSE(log.contains("finished with result"));
}

// Many sessions over real sockets with random faults: a server that never acks, one that leaves
// in the middle, clients that never report. Every session that started also finished.
TEST_F(MediationFunctional, every_session_ends_under_random_faults)
{
    vela::test::LogCapture log;
    vela::utils::log::setToStderr(false);
    // Both counters are added to the log before the mediator starts, so no session is missed. They
    // stand for the two ends of a session: the test holds when the second catches up with the
    // first.
    auto started = std::make_shared<LineCounter>("Connect request from");
    auto finished = std::make_shared<LineCounter>("finished with result");
    vela::utils::log::addWriter(started);
    vela::utils::log::addWriter(finished);

    // Short waits end the faulty sessions soon: one whose server does not ack gives up after 100
    // ms, and so does one whose client does not report.
    startMediator({
        "-cloudConnect/connectionAckAwaitTimeout", "100ms",
        "-cloudConnect/connectionResultWaitTimeout", "100ms"});

    constexpr int kServerCount = 4;
    constexpr int kSessionCount = 600;
    std::vector<std::unique_ptr<TcpStunPeer>> servers;
    for (int i = 0; i < kServerCount; ++i)
        servers.push_back(addServer("sys", "srv" + QByteArray::number(i)));

    // Servers 1..3 ack what they are told, over their TCP connection; server 0 never does.
    std::atomic<bool> stopAcking{false};
    // The threads use `stopAcking` and the peers through a reference and raw pointers, so they
    // have to be joined before those locals go out of scope.
    std::vector<std::thread> responders;
    for (int i = 1; i < kServerCount; ++i)
    {
        responders.emplace_back(
            [&stopAcking, server = servers[i].get()]()
            {
                while (!stopAcking && !server->isClosed())
                {
                    const auto indication = server->waitIndication(std::chrono::milliseconds(50));
                    if (!indication)
                        continue;
                    api::ConnectionRequestedEvent event;
                    // The answer to the ack is ignored: the session may already be over, and the
                    // server may be closed while it waits.
                    if (event.parse(*indication))
                        server->request(ackRequest(event.connectSessionId).toMessage(), std::chrono::seconds(5));
                }
            });
    }

    // Batches of connect requests; unanswered ones are retransmitted, as UDP clients do. Every
    // client gets an answer; two of three report a result.
    std::mt19937 random(4242);
    UdpStunClient client;
    constexpr int kBatch = 50;
    int answered = 0;
    for (int first = 0; first < kSessionCount; first += kBatch)
    {
        // True once, at first = 300, the start of the seventh of 12 batches. Later requests to
        // srv3.sys still count: they must get an answer too, even if it is an error.
        if (first == kSessionCount / 2)
            servers[3]->close(); //< leaves in the middle of its sessions

        std::vector<vela::stun::Message> connects;
        for (int i = first; i < first + kBatch; ++i)
        {
            // The generator has a fixed seed, so every run picks the same sequence of servers.
            // About one request in four goes to srv0 and gets no ack.
            const QByteArray target =
                "srv" + QByteArray::number(static_cast<int>(random() % kServerCount)) + ".sys";
            connects.push_back(connectRequest(target, "rf-" + QByteArray::number(i)).toMessage());
            ASSERT_TRUE(client.send(stun(), connects.back()));
        }
        for (int i = first; i < first + kBatch; ++i)
        {
            const auto& connect = connects[static_cast<std::size_t>(i - first)];
            // 500 ms is above the 100 ms ack wait, so an error answer normally arrives without a
            // repeat. Otherwise the same message is retransmitted, and a request that stays
            // unanswered is caught by the count below.
            auto answer = client.receive(connect.header.transactionId, std::chrono::milliseconds(500));
            if (!answer)
                answer = client.requestWithRetransmits(stun(), connect);
            if (!answer)
                continue;
            ++answered;
            // Requests 0, 3, 6 and so on are left without a report, 200 of 600; their sessions
            // have to end by a timeout. The answer to the result is not awaited here, as the
            // finished counter shows whether the session ended.
            if (i % 3 != 0 && resultCodeOf(*answer) == api::ResultCode::ok)
                client.send(stun(), resultMessage("rf-" + QByteArray::number(i)));
        }
    }
    EXPECT_EQ(kSessionCount, answered);

    const std::size_t startedCount = started->count();
    EXPECT_TRUE(finished->waitFor(startedCount, std::chrono::seconds(60)))
        << finished->count() << " of " << startedCount;

    // The flag first, then the joins: a thread whose server is still connected leaves its loop on
    // this flag alone.
    stopAcking = true;
    for (auto& responder: responders)
        responder.join();
    EXPECT_EQ(0, m_mediator->stop());
    // The log writers outlive the test unless removed, so they are taken out and stderr is
    // switched back on for the tests that follow.
    vela::utils::log::removeWriter(started);
    vela::utils::log::removeWriter(finished);
    vela::utils::log::setToStderr(true);
}

} // namespace
} // namespace vela::hpm::test
