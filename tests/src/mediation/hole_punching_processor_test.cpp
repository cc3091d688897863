/*
 * Drives a HolePunchingProcessor through a real STUN dispatcher, with fake connections playing the
 * clients and the servers. A connect request from a client makes the processor send an indication
 * to the target server; the server's ack releases the answer to the client, and the client's
 * result report ends the session and stores a record. The tests follow that path and check the
 * answers, log lines, session counts and records, then the refusals, the caps and random faults. A
 * test first creates the processor, which shares the fixture's dispatcher, peer pool and
 * collector, and only then sends messages. Answers may arrive from other threads, so the tests
 * wait for a message count before they read them.
 */
#include "src/mediation/hole_punching_processor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_parser.h"
#include "src/registry/listening_peer_pool.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "tests/src/support/fake_server_connection.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

using vela::network::TransportProtocol;
using vela::network::aio::AioThreadPool;

/** Keeps every record handed over; thread-safe. */
class RecordingCollector: public stats::AbstractCollector
{
public:
    // The record is stored under the lock, but the handler runs after the inner block has released
    // it. A handler that calls records() therefore does not deadlock on m_mutex.
    void saveConnectSessionStatistics(stats::ConnectSession data, SaveHandler handler) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(std::move(data));
        }
        if (handler)
            handler(stats::SaveOutcome::stored);
    }

    // Returns a copy, so a test can index the result while sessions on other threads go on adding
    // records.
    std::deque<stats::ConnectSession> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex; //< guards m_records
    std::deque<stats::ConnectSession> m_records; //< in arrival order
};

/** A STUN answer as the peer sees it. */
struct Answer
{
    vela::stun::MessageClass messageClass;
    api::ResultCode resultCode;
    vela::stun::Message message;
};

// Waits for and unpacks message number `index`, counted from 0 over everything sent on the
// connection, indications included. With index 2 it waits for three messages. The checks here
// cannot be ASSERT_ macros, as those need a function returning void; if the wait fails, at()
// throws instead.
Answer answerAt(const FakeServerConnection& connection, std::size_t index)
{
    EXPECT_TRUE(connection.waitForSentMessages(index + 1));
    vela::stun::Message message = connection.sentMessages().at(index);
    const auto* resultCode = message.getAttribute<vela::stun::extension::attrs::ResultCode>();
    EXPECT_NE(nullptr, resultCode);
    // Braced initializers are evaluated in order, so the class and the result code are read before
    // the message is moved away. `resultCode` points into that message, so the move has to stay
    // last. The fallback code hides nothing: a missing attribute has already failed the check
    // above.
    return Answer{
        message.header.messageClass,
        resultCode ? resultCode->get<api::ResultCode>() : api::ResultCode::otherLogicError,
        std::move(message)};
}

// Owns whatever the processor works with. Tests put servers into the pool with addServer and talk
// to the processor by sending messages through the dispatcher, with its counters and stop() as the
// direct calls.
class HolePunchingProcessorTest: public ::testing::Test
{
protected:
    // Servers run on the first pool thread and clients on the last, so the two sides of a session
    // are on different threads whenever the pool has more than one.
    HolePunchingProcessorTest():
        m_serverThread(AioThreadPool::instance().thread(0)),
        m_clientThread(AioThreadPool::instance().thread(AioThreadPool::instance().size() - 1))
    {
    }

    ~HolePunchingProcessorTest() override
    {
        // The processor goes first, while the dispatcher, pool, collector and connections it was
        // given still exist. It is null if a test ended before createProcessor.
        if (m_processor)
            m_processor->stop();
        m_processor.reset();
        for (const auto& server: m_servers)
            server->close();
    }

    // Call it before sending anything. Without `withCloud` the processor gets a null cloud
    // provider, and the tests then expect unsigned acks to be accepted; with it, acks must be
    // signed.
    void createProcessor(const std::vector<std::string>& args = {}, bool withCloud = false)
    {
        m_settings = makeSettings(args);
        m_processor = std::make_unique<HolePunchingProcessor>(
            *m_settings, withCloud ? &m_cloud : nullptr, &m_dispatcher, &m_pool, &m_collector);
    }

    /** A server of `systemId` registered in the pool. */
    std::shared_ptr<FakeServerConnection> addServer(
        const QByteArray& systemId,
        const QByteArray& serverId,
        bool listening = true,
        api::ConnectionMethods methods = api::ConnectionMethod::udpHolePunching)
    {
        auto server = std::make_shared<FakeServerConnection>(
            TransportProtocol::tcp,
            SocketAddress(QStringLiteral("192.0.2.%1:40000").arg(m_servers.size() + 1)),
            m_serverThread);
        {
            // The locker lives only in this block, so the pool entry is filled in completely
            // before it is released and a request can look it up.
            auto locker = m_pool.insertAndLockPeerData(server, MediaserverData(systemId, serverId));
            locker.value().isListening = listening;
            locker.value().connectionMethods = methods;
            // This endpoint comes first in the connect response; the one from ackMessage follows
            // it.
            locker.value().endpoints = {SocketAddress("203.0.113.1:7001")};
        }
        m_servers.push_back(server);
        return server;
    }

    // Clients share one address, so the expected log texts stay the same. What tells them apart is
    // the connection object and the session id.
    std::shared_ptr<FakeServerConnection> newClient(TransportProtocol transport = TransportProtocol::udp)
    {
        return std::make_shared<FakeServerConnection>(
            transport, SocketAddress("198.51.100.7:50000"), m_clientThread);
    }

    static api::ConnectRequest connectRequest(
        QByteArray destination,
        QByteArray sessionId = "session-1",
        api::ConnectionMethods methods = api::ConnectionMethod::udpHolePunching)
    {
        api::ConnectRequest request;
        request.destinationHostName = std::move(destination);
        request.originatingPeerId = "client-1";
        request.connectSessionId = std::move(sessionId);
        request.connectionMethods = methods;
        return request;
    }

    // Builds an unsigned ack unless `systemId` is given; then both ids are added and the message
    // is signed with `key`. Passing a wrong key or a foreign id gives the acks that the cloud test
    // expects to be refused.
    static vela::stun::Message ackMessage(
        QByteArray sessionId,
        const QByteArray& systemId = QByteArray(),
        const QByteArray& serverId = QByteArray(),
        const QByteArray& key = QByteArray())
    {
        api::ConnectionAckRequest ack;
        ack.connectSessionId = std::move(sessionId);
        ack.tcpEndpointList = {SocketAddress("203.0.113.2:7002")};
        vela::stun::Message message = ack.toMessage();
        if (!systemId.isEmpty())
        {
            message.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
            message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
            // Signing comes last because STUN message integrity covers the attributes in front of
            // it. An id added afterwards would not be protected.
            message.insertIntegrity(systemId, key);
        }
        return message;
    }

    static vela::stun::Message resultMessage(
        QByteArray sessionId, api::NatTraversalResultCode code = api::NatTraversalResultCode::ok)
    {
        api::ConnectionResultRequest result;
        result.connectSessionId = std::move(sessionId);
        result.resultCode = code;
        return result.toMessage();
    }

    /** Serializes and parses, as the wire would. */
    static vela::stun::Message throughTheWire(const vela::stun::Message& message)
    {
        // The receiver sees just what survives serialization, so an attribute that is lost or
        // misread on the way shows up in the tests.
        vela::stun::Message parsed;
        EXPECT_TRUE(vela::stun::MessageParser::parseDatagram(message.serialize(), &parsed));
        return parsed;
    }

    // Dispatches on the calling thread, but the answer comes back through `from` and possibly
    // later. Follow it with answerAt or another wait before checking effects.
    void send(const std::shared_ptr<FakeServerConnection>& from, const vela::stun::Message& message)
    {
        m_dispatcher.dispatchRequest(from, throughTheWire(message));
    }

    vela::network::aio::AbstractAioThread* m_serverThread;
    vela::network::aio::AbstractAioThread* m_clientThread;
    vela::stun::MessageDispatcher m_dispatcher;
    ListeningPeerPool m_pool;
    LocalCloudDataProvider m_cloud;
    RecordingCollector m_collector;
    std::vector<std::shared_ptr<FakeServerConnection>> m_servers;
    std::unique_ptr<conf::Settings> m_settings;
    // Declared last, so it is destroyed before the settings, the collector, the pool and the
    // dispatcher it was built with.
    std::unique_ptr<HolePunchingProcessor> m_processor;
};

// Each case breaks one condition for a session and expects its own code and log reason. A refused
// request must leave no session behind.
TEST_F(HolePunchingProcessorTest, invalid_connect_requests)
{
    vela::test::LogCapture log(vela::utils::log::Level::debug);
    createProcessor();
    addServer("sys", "srv");
    addServer("quiet", "srv", /*listening*/ false);
    addServer("tcp", "srv", true, api::ConnectionMethod::tcpHolePunching);
    // With its close handlers dropped, the connection can go away without the pool hearing of it.
    // The next line releases the owner held by the fixture, which leaves the stale entry that the
    // "srv.gone" case needs.
    addServer("gone", "srv")->dropCloseHandlers();
    m_servers.pop_back(); //< the pool keeps an entry whose connection no longer exists

    struct Case
    {
        TransportProtocol transport;
        QByteArray destination;
        api::ConnectionMethods methods;
        api::ResultCode expectedCode;
        const char* expectedLog;
    };
    // The first case names a valid, listening server, so the TCP transport alone must cause its
    // refusal. The proxy case asks the same server for a method it does not offer.
    const Case cases[] = {
        {TransportProtocol::tcp, "srv.sys", 1, api::ResultCode::badRequest,
            "only UDP hole punching is supported for now"},
        {TransportProtocol::udp, "srv.unknown", 1, api::ResultCode::notFound, "host is unknown"},
        {TransportProtocol::udp, "a.b.c", 1, api::ResultCode::notFound, "host is unknown"},
        {TransportProtocol::udp, "srv.quiet", 1, api::ResultCode::notFound, "host is not listening"},
        {TransportProtocol::udp, "srv.tcp", 1, api::ResultCode::notFound, "no suitable connection method"},
        {TransportProtocol::udp, "srv.sys", api::ConnectionMethod::proxy, api::ResultCode::notFound,
            "no suitable connection method"},
        {TransportProtocol::udp, "srv.gone", 1, api::ResultCode::notFound,
            "no connection to the target peer"},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.destination.toStdString() + " " + c.expectedLog);
        const auto client = newClient(c.transport);
        // The session id is derived from the destination to fit the log pattern, where %1 appears
        // twice. Two cases thus share "s-srv.sys", which works because the first refusal leaves no
        // session that the second could be taken for.
        send(client, connectRequest(c.destination, "s-" + c.destination, c.methods).toMessage());
        const Answer answer = answerAt(*client, 0);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer.messageClass);
        EXPECT_EQ(c.expectedCode, answer.resultCode);
        // contains() is called without a wait, so the reason has to be logged by the time the
        // client sees the answer.
        EXPECT_TRUE(log.contains(QStringLiteral(
            "Failed connect request from client-1(198.51.100.7:50000) to %1, session id s-%1: %2")
                .arg(QString::fromUtf8(c.destination), QString::fromLatin1(c.expectedLog))));
    }
    EXPECT_EQ(0u, m_processor->activeSessionCount());
    // No server was told anything.
    EXPECT_EQ(0u, m_servers[0]->sentMessageCount());
}

// Runs one session from request to record twice, naming the target first as server and system,
// then by the system alone. A retransmission before and one after the answer must not start
// another session.
TEST_F(HolePunchingProcessorTest, complete_session_by_full_name_and_by_system_id)
{
    vela::test::LogCapture log;
    createProcessor();
    const auto server = addServer("sys", "srv");

    // Counts all messages the server has been sent, ack answers included. The first round goes 1
    // (indication), 2 (repeated indication), 3 (ack answer), so the second round starts by waiting
    // for message 4.
    std::size_t indications = 0;
    for (const QByteArray& destination: {QByteArray("srv.sys"), QByteArray("sys")})
    {
        SCOPED_TRACE(destination.toStdString());
        const QByteArray sessionId = "session-" + destination;
        // A new client each round lets its message indexes start at 0 again: 0 is the connect
        // answer, 1 the repeated answer, 2 the answer to the result.
        const auto client = newClient();
        send(client, connectRequest(destination, sessionId).toMessage());

        // The server is told.
        ASSERT_TRUE(server->waitForSentMessages(++indications));
        api::ConnectionRequestedEvent event;
        ASSERT_TRUE(event.parse(server->sentMessages().back()));
        EXPECT_EQ(sessionId, event.connectSessionId);

        // A retransmission creates nothing new.
        send(client, connectRequest(destination, sessionId).toMessage());
        EXPECT_TRUE(log.waitFor("Connect request retransmit from client-1(198.51.100.7:50000) to "
            + QString::fromUtf8(destination) + ", session id " + QString::fromUtf8(sessionId)));
        ASSERT_TRUE(server->waitForSentMessages(++indications)); //< not answered yet: asked again
        EXPECT_EQ(1u, m_processor->activeSessionCount());

        // The server acks on its own connection.
        send(server, ackMessage(sessionId));
        // `indications` is 2 here in the first round, and as an index that is the third message:
        // the ack answer after the two indications.
        const Answer ackAnswer = answerAt(*server, indications);
        EXPECT_EQ(vela::stun::MessageClass::successResponse, ackAnswer.messageClass);
        EXPECT_EQ(api::ResultCode::ok, ackAnswer.resultCode);

        // Only the latest copy of the connect request is answered.
        const Answer connectAnswer = answerAt(*client, 0);
        EXPECT_EQ(vela::stun::MessageClass::successResponse, connectAnswer.messageClass);
        api::ConnectResponse response;
        ASSERT_TRUE(response.parse(connectAnswer.message));
        // The full name is returned even when the request named just the system.
        EXPECT_EQ("srv.sys", response.destinationHostFullName);
        EXPECT_EQ(std::vector<SocketAddress>(
            {SocketAddress("203.0.113.1:7001"), SocketAddress("203.0.113.2:7002")}),
            response.tcpEndpointList);

        // A retransmission after the answer gets the identical answer.
        send(client, connectRequest(destination, sessionId).toMessage());
        const Answer repeated = answerAt(*client, 1);
        api::ConnectResponse repeatedResponse;
        ASSERT_TRUE(repeatedResponse.parse(repeated.message));
        // The ack's endpoint must be in the repeated answer too, so the session has to keep its
        // response until the result arrives.
        EXPECT_EQ(response, repeatedResponse);
        ++indications; //< the ack answer

        // The result ends the session and stores a record.
        send(client, resultMessage(sessionId, api::NatTraversalResultCode::udtConnectFailed));
        EXPECT_EQ(api::ResultCode::ok, answerAt(*client, 2).resultCode);
        EXPECT_TRUE(log.waitFor("Connect session " + QString::fromUtf8(sessionId)
            + " finished with result udtConnectFailed"));
    }
    // The count and the records are read without a further wait. The test thus relies on the
    // session having left the table and its record being stored once the finish line is logged.
    EXPECT_EQ(0u, m_processor->activeSessionCount());

    const auto records = m_collector.records();
    // Two sessions give two records; the retransmissions add none.
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("session-srv.sys", records[0].sessionId);
    // A record keeps the destination as the client wrote it, so the second one says "sys" although
    // the answer named "srv.sys".
    EXPECT_EQ("srv.sys", records[0].destinationHostName);
    EXPECT_EQ("sys", records[1].destinationHostName);
    EXPECT_EQ("198.51.100.7:50000", records[1].originatingHostEndpoint);
    EXPECT_EQ("192.0.2.1:40000", records[1].destinationHostEndpoint);
    EXPECT_EQ(api::NatTraversalResultCode::udtConnectFailed, records[1].resultCode);
    EXPECT_LE(records[1].startTime, records[1].endTime);
}

// An ack or a result for a session that does not exist is answered with notFound and stores no
// record.
TEST_F(HolePunchingProcessorTest, ack_and_result_of_unknown_sessions)
{
    vela::test::LogCapture log(vela::utils::log::Level::debug);
    createProcessor();
    const auto server = addServer("sys", "srv");
    const auto client = newClient();

    send(server, ackMessage("nobody"));
    EXPECT_EQ(api::ResultCode::notFound, answerAt(*server, 0).resultCode);
    EXPECT_TRUE(log.contains("Connect ACK from 192.0.2.1:40000, connection id nobody is unknown"));

    send(client, resultMessage("nobody"));
    EXPECT_EQ(api::ResultCode::notFound, answerAt(*client, 0).resultCode);
    EXPECT_TRUE(log.contains("Connect result from 198.51.100.7:50000, connection id nobody is unknown"));
    EXPECT_TRUE(m_collector.records().empty());
}

// Once a cloud provider is present, an ack counts only if it is signed with the system's key and
// names the very server the session was opened to.
TEST_F(HolePunchingProcessorTest, with_the_cloud_only_the_target_server_may_ack)
{
    m_cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "key-of-sys", true));
    m_cloud.addSystem("other", AbstractCloudDataProvider::System("other", "key-of-other", true));
    createProcessor({}, /*withCloud*/ true);
    const auto server = addServer("sys", "srv");
    // A second server of the same system, so that the "another server of the system" case names a
    // peer that is in the pool.
    addServer("sys", "srv2");
    const auto client = newClient();
    const auto intruder = std::make_shared<FakeServerConnection>(
        TransportProtocol::udp, SocketAddress("192.0.2.200:1000"), m_clientThread);

    send(client, connectRequest("srv.sys").toMessage());
    // The session must be waiting for its ack before the wrong ones are sent; the indication
    // proves that it is.
    ASSERT_TRUE(server->waitForSentMessages(1));

    struct Case
    {
        const char* name;
        vela::stun::Message ack;
    };
    // The first three acks lack a valid signature of a known system. The last two are signed with
    // the right key of the system they name, so only a comparison with the session's target can
    // refuse them.
    const Case cases[] = {
        {"unsigned", ackMessage("session-1")},
        {"wrong key", ackMessage("session-1", "sys", "srv", "key-of-other")},
        {"unknown system", ackMessage("session-1", "nosys", "srv", "key")},
        {"another server of the system", ackMessage("session-1", "sys", "srv2", "key-of-sys")},
        {"another system", ackMessage("session-1", "other", "srv", "key-of-other")},
    };
    std::size_t index = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        send(intruder, c.ack);
        const Answer answer = answerAt(*intruder, index++);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer.messageClass);
        EXPECT_EQ(api::ResultCode::notAuthorized, answer.resultCode);
    }
    // Nothing changed: the client is still waiting.
    EXPECT_EQ(0u, client->sentMessageCount());
    EXPECT_EQ(1u, m_processor->activeSessionCount());

    send(server, ackMessage("session-1", "sys", "srv", "key-of-sys"));
    // Index 1, because message 0 on this connection is the indication.
    EXPECT_EQ(api::ResultCode::ok, answerAt(*server, 1).resultCode);
    EXPECT_EQ(api::ResultCode::ok, answerAt(*client, 0).resultCode);
}

TEST_F(HolePunchingProcessorTest, stop_ends_running_sessions_silently)
{
    vela::test::LogCapture log;
    createProcessor();
    m_processor->stop(); //< nothing to stop: returns at once
    const auto server = addServer("sys", "srv");
    const auto client = newClient();
    // No settings are passed, so 50 sessions to one server must fit within the default caps. They
    // differ just by session id and all come from one client.
    for (int i = 0; i < 50; ++i)
        send(client, connectRequest("srv.sys", "session-" + QByteArray::number(i)).toMessage());
    ASSERT_TRUE(server->waitForSentMessages(50));
    EXPECT_EQ(50u, m_processor->activeSessionCount());

    m_processor->stop();
    // Read right after stop(), so the table must be empty when that call returns.
    EXPECT_EQ(0u, m_processor->activeSessionCount());
    // The absence means something because a capture made the same way does catch this line in the
    // complete-session test.
    EXPECT_FALSE(log.contains("finished with result"));

    // The processor goes on working after a stop.
    send(client, connectRequest("srv.sys", "after-stop").toMessage());
    // 51 is the 50 earlier indications plus the one for the new session, so stop() itself must
    // have sent the server nothing.
    ASSERT_TRUE(server->waitForSentMessages(51));
    EXPECT_EQ(1u, m_processor->activeSessionCount());
}

// Sessions beyond a cap are refused at once and the server hears nothing of them; copies of a
// running session's connect still reach it, and an ended session frees its place.
TEST_F(HolePunchingProcessorTest, sessions_beyond_the_caps_are_refused_at_once)
{
    vela::test::LogCapture log(vela::utils::log::Level::verbose);
    // The caps are two sessions per server and three in all, small enough to reach each of them
    // separately.
    createProcessor({"-cloudConnect/maxSessionsPerServer", "2", "-cloudConnect/maxSessions", "3"});
    const auto serverA = addServer("sys", "a");
    const auto serverB = addServer("sys", "b");

    // `serverMessages` is the total the server must have been sent by then, not the number for
    // this session. The check is an EXPECT_ because the lambda returns the client, which an
    // ASSERT_ macro does not allow.
    const auto startSession =
        [&](const QByteArray& target, const QByteArray& sessionId,
            const std::shared_ptr<FakeServerConnection>& server, std::size_t serverMessages)
        {
            const auto client = newClient();
            send(client, connectRequest(target, sessionId).toMessage());
            EXPECT_TRUE(server->waitForSentMessages(serverMessages)) << sessionId.toStdString();
            return client;
        };
    const auto clientOfSession1 = startSession("a.sys", "s1", serverA, 1);
    // The returned client is not kept, yet s2 must go on occupying its place.
    startSession("a.sys", "s2", serverA, 2);

    struct Refusal
    {
        QByteArray target;
        QByteArray sessionId;
        const char* reason;
        // Both counters are running totals expected after this refusal, so the order of the
        // refusals matters.
        std::uint64_t refusedPerServer;
        std::uint64_t refusedInTotal;
    };
    // Uses a new client each time, so the refusal is its message 0. A failed ASSERT_ leaves just
    // this lambda; the test goes on.
    const auto expectRefused =
        [&](const Refusal& r)
        {
            SCOPED_TRACE(r.sessionId.toStdString());
            const auto client = newClient();
            send(client, connectRequest(r.target, r.sessionId).toMessage());
            const Answer answer = answerAt(*client, 0);
            EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer.messageClass);
            EXPECT_EQ(api::ResultCode::otherLogicError, answer.resultCode);
            const auto* errorCode = answer.message.getAttribute<vela::stun::attrs::ErrorCode>();
            ASSERT_NE(nullptr, errorCode);
            EXPECT_EQ(500, errorCode->getCode());
            EXPECT_EQ(QByteArray(r.reason), errorCode->getString());
            EXPECT_EQ(r.refusedPerServer, m_processor->connectsRefusedPerServer());
            EXPECT_EQ(r.refusedInTotal, m_processor->connectsRefusedInTotal());
            EXPECT_TRUE(log.contains(QStringLiteral(
                "Failed connect request from client-1(198.51.100.7:50000) to %1, session id %2: %3")
                    .arg(QString::fromUtf8(r.target), QString::fromUtf8(r.sessionId), QString::fromLatin1(r.reason))));
        };

    // Server a has its two sessions.
    expectRefused({"a.sys", "s3", "Too many connect sessions to this server", 1, 0});
    EXPECT_EQ(2u, m_processor->activeSessionCount());

    // A copy of s1's connect is no new session: the session asks its server again.
    send(clientOfSession1, connectRequest("a.sys", "s1").toMessage());
    EXPECT_TRUE(log.waitFor("Connect request retransmit from client-1(198.51.100.7:50000) to a.sys, session id s1"));
    // Three messages: the indications for s1 and s2, then the repeated one for s1. The copy gets
    // through although server a is already at its cap.
    ASSERT_TRUE(serverA->waitForSentMessages(3));

    // Another server still has room, up to the cap of the process.
    startSession("b.sys", "s4", serverB, 1);
    EXPECT_EQ(3u, m_processor->activeSessionCount());
    // For s5, server b has one of its two places taken, so just the total of three stands in the
    // way. For s6 both caps are reached, and the total is expected to decide: its counter goes to
    // 2 while the one per server stays at 1.
    const Refusal beyondTheProcessCap[] = {
        {"b.sys", "s5", "Too many connect sessions", 1, 1},
        {"a.sys", "s6", "Too many connect sessions", 1, 2},
    };
    for (const auto& refusal: beyondTheProcessCap)
        expectRefused(refusal);
    EXPECT_EQ(3u, m_processor->activeSessionCount());
    EXPECT_EQ(3u, serverA->sentMessageCount()) << "the server heard of no refused session";
    EXPECT_EQ(1u, serverB->sentMessageCount()) << "the server heard of no refused session";

    // s1 ends; its place on server a is free again.
    send(serverA, ackMessage("s1"));
    EXPECT_EQ(api::ResultCode::ok, answerAt(*clientOfSession1, 0).resultCode);
    send(clientOfSession1, resultMessage("s1"));
    EXPECT_TRUE(log.waitFor("Connect session s1 finished with result ok"));
    EXPECT_EQ(2u, m_processor->activeSessionCount());
    // Server a had 3 messages; the answer to its ack is the fourth and the indication for s7 the
    // fifth.
    startSession("a.sys", "s7", serverA, 5); //< after the ack's answer
    EXPECT_EQ(3u, m_processor->activeSessionCount());
    EXPECT_EQ(1u, m_processor->connectsRefusedPerServer());
    EXPECT_EQ(2u, m_processor->connectsRefusedInTotal());
}

// Thousands of sessions with random faults: servers that never ack, servers that disconnect in
// the middle, clients that never report. Every session ends and the table empties.
TEST_F(HolePunchingProcessorTest, every_session_ends_under_random_faults)
{
    vela::test::LogCapture log;
    vela::utils::log::setToStderr(false);
    // Counts finished sessions as their lines are logged, so the test can wait for a number of
    // them instead of polling.
    auto finished = std::make_shared<LineCounter>("finished with result");
    vela::utils::log::addWriter(finished);

    // Sessions whose ack or result never comes can end only by these timeouts, which are kept
    // short so that thousands of them finish quickly.
    createProcessor({
        "-cloudConnect/connectionAckAwaitTimeout", "30ms",
        "-cloudConnect/connectionResultWaitTimeout", "30ms"});

    constexpr int kServerCount = 8;
    constexpr int kSessionCount = 3000;
    std::vector<std::shared_ptr<FakeServerConnection>> servers;
    for (int i = 0; i < kServerCount; ++i)
    {
        // Built here rather than by addServer, to spread the servers over the pool's threads. They
        // are not in m_servers, so the test has to close them itself.
        servers.push_back(std::make_shared<FakeServerConnection>(
            TransportProtocol::tcp,
            SocketAddress(QStringLiteral("192.0.2.%1:40000").arg(i + 1)),
            AioThreadPool::instance().thread(i % AioThreadPool::instance().size())));
        auto locker = m_pool.insertAndLockPeerData(
            servers.back(), MediaserverData("sys", "srv" + QByteArray::number(i)));
        locker.value().isListening = true;
        locker.value().connectionMethods = api::ConnectionMethod::udpHolePunching;
    }

    // Each server acks most indications as they arrive, from the thread that sent them.
    std::atomic<int> acks{0};
    for (int i = 0; i < kServerCount; ++i)
    {
        // The callback is held by the connection it refers to. A shared pointer in it would keep
        // the connection alive through itself, hence the weak one.
        servers[i]->setOnMessageSent(
            [this, i, &acks, server = std::weak_ptr<FakeServerConnection>(servers[i])](
                const vela::stun::Message& message)
            {
                // The answers to the server's own acks pass through this callback too and must not
                // be treated as requests.
                if (message.header.messageClass != vela::stun::MessageClass::indication)
                    return;
                api::ConnectionRequestedEvent event;
                if (!event.parse(message))
                    return;
                // Skips the "s-" prefix: "s-17" gives 17, which is acked, while "s-20" gives 20
                // and is left to the ack timeout.
                const auto sessionNumber = event.connectSessionId.mid(2).toInt();
                if (sessionNumber % 5 == 0)
                    return; //< never acks
                if (const auto strongServer = server.lock())
                {
                    ++acks;
                    m_dispatcher.dispatchRequest(strongServer, throughTheWire(ackMessage(event.connectSessionId)));
                }
            });
    }

    // The fixed seed gives the same targets and victims on each run; the thread timing still
    // varies.
    std::mt19937 random(12345);
    // Keeps the clients alive: their callbacks hold weak pointers, and their sent messages are
    // counted at the end.
    std::vector<std::shared_ptr<FakeServerConnection>> clients;
    for (int i = 0; i < kSessionCount; ++i)
    {
        auto client = std::make_shared<FakeServerConnection>(
            TransportProtocol::udp, SocketAddress("198.51.100.7:50000"),
            AioThreadPool::instance().thread(i % AioThreadPool::instance().size()));
        const QByteArray sessionId = "s-" + QByteArray::number(i);
        client->setOnMessageSent(
            [this, sessionId, i, client = std::weak_ptr<FakeServerConnection>(client)](
                const vela::stun::Message& message)
            {
                // Reacts just to connect answers. The result report is answered as well, and
                // without this check that answer would trigger another report, and so on. Error
                // answers pass too, so a refused client may report a session that does not exist.
                if (message.header.method != api::ConnectRequest::kMethod)
                    return;
                if (i % 3 == 0)
                    return; //< never reports
                if (const auto strongClient = client.lock())
                    m_dispatcher.dispatchRequest(strongClient, throughTheWire(resultMessage(sessionId)));
            });
        const QByteArray target = "srv" + QByteArray::number(static_cast<int>(random() % kServerCount)) + ".sys";
        m_dispatcher.dispatchRequest(client, throughTheWire(connectRequest(target, sessionId).toMessage()));
        clients.push_back(std::move(client));

        // Now and then a server goes away in the middle of its sessions.
        if (i % 1000 == 500)
        {
            auto& victim = servers[random() % kServerCount];
            if (victim)
                victim->close();
            // An empty slot marks a closed server: if it is drawn again, nothing is closed, and
            // the cleanup at the end skips it. Requests to it keep coming and have to be refused.
            victim.reset();
        }
    }

    // Sessions refused because their server had gone do not start; count the started ones.
    const std::size_t started = static_cast<std::size_t>(log.count("Connect request from"));
    ASSERT_TRUE(finished->waitFor(started, std::chrono::seconds(60)))
        << finished->count() << " of " << started;
    EXPECT_EQ(0u, m_processor->activeSessionCount());
    EXPECT_GT(acks.load(), 0);
    // Every client got an answer to each of its connect requests.
    std::size_t answered = 0;
    for (const auto& client: clients)
    {
        // Filtering by method leaves out the answers to result reports. Each client sent one
        // connect request, so the sum has to be 3000, refusals and timeouts included.
        for (const auto& message: client->sentMessages())
            answered += message.header.method == api::ConnectRequest::kMethod ? 1 : 0;
    }
    EXPECT_EQ(static_cast<std::size_t>(kSessionCount), answered);

    for (const auto& server: servers)
    {
        if (server)
            server->close();
    }
    // The writer and the stderr setting belong to the logging of the whole process, so they are
    // put back for the tests that follow.
    vela::utils::log::removeWriter(finished);
    vela::utils::log::setToStderr(true);
}

} // namespace
} // namespace vela::hpm::test
