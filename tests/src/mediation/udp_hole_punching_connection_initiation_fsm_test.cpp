#include "src/mediation/udp_hole_punching_connection_initiation_fsm.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "tests/src/support/fake_server_connection.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

using Fsm = UDPHolePunchingConnectionInitiationFsm;
using vela::network::TransportProtocol;
using vela::network::aio::AioThreadPool;

constexpr char kSessionId[] = "session-1";
constexpr char kRelayUrl[] = "http://relay.example.com:3349";

std::vector<SocketAddress> endpoints(std::initializer_list<const char*> texts)
{
    std::vector<SocketAddress> result;
    for (const char* text: texts)
        result.emplace_back(text);
    return result;
}

api::ConnectRequest connectRequest(bool ignoreSourceAddress = false)
{
    api::ConnectRequest request;
    request.destinationHostName = "sys";
    request.originatingPeerId = "client-1";
    request.connectSessionId = kSessionId;
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    request.udpEndpointList = endpoints({"10.0.0.5:0", "10.0.0.6:6000"});
    request.ignoreSourceAddress = ignoreSourceAddress;
    // Differs from the 7 in ackRequest(), so that the tests can tell whose value was passed on:
    // the server must see 42 and the client 7.
    request.peerInfo = 42;
    return request;
}

// Either list may be empty. With both empty the outcome depends on the transport the ack comes
// over, see ack_without_endpoints.
api::ConnectionAckRequest ackRequest(
    std::vector<SocketAddress> tcpEndpoints, std::vector<SocketAddress> udpEndpoints)
{
    api::ConnectionAckRequest request;
    request.connectSessionId = kSessionId;
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    request.tcpEndpointList = std::move(tcpEndpoints);
    request.udpEndpointList = std::move(udpEndpoints);
    request.peerInfo = 7;
    return request;
}

api::ConnectionResultRequest resultRequest(api::NatTraversalResultCode code)
{
    api::ConnectionResultRequest request;
    request.connectSessionId = kSessionId;
    request.resultCode = code;
    return request;
}

// Holds one session with its two peers. The test body runs on its own thread while the session
// calls back on a pool thread, so results cross over only through the sinks, the promise and the
// atomic counter.
class UdpHolePunchingFsm: public ::testing::Test
{
protected:
    UdpHolePunchingFsm():
        m_serverThread(AioThreadPool::instance().thread(0)),
        m_clientThread(AioThreadPool::instance().thread(AioThreadPool::instance().size() - 1)),
        m_server(std::make_shared<FakeServerConnection>(
            TransportProtocol::tcp, SocketAddress("192.0.2.10:40000"), m_serverThread)),
        m_client(std::make_shared<FakeServerConnection>(
            TransportProtocol::udp, SocketAddress("198.51.100.7:50000"), m_clientThread))
    {
        m_peerData.isListening = true;
        m_peerData.hostName = "srv.sys";
        m_peerData.endpoints = endpoints({"203.0.113.1:7001"});
        m_peerData.connectionMethods = api::ConnectionMethod::udpHolePunching;
        m_peerData.peerConnection = m_server;
    }

    // Members are destroyed in reverse order of declaration, so m_finished and m_finishCount would
    // go before m_fsm, whose finish handler writes to both. Stopping and resetting the session
    // here keeps that from happening. The pointer is null in tests that never made a session here
    // or have already reset it.
    ~UdpHolePunchingFsm() override
    {
        if (m_fsm)
            m_fsm->pleaseStopSync();
        m_fsm.reset();
    }

    /** Stops the session of the previous round of a table and forgets its outcome. */
    void stopPrevious()
    {
        if (m_fsm)
            m_fsm->pleaseStopSync();
        // Has to follow the stop, or a late finish handler could write to the promise while it is
        // replaced. Each round needs a new promise because set_value() and get_future() work only
        // once for each.
        m_finished = std::promise<api::NatTraversalResultCode>();
        m_finishCount = 0;
    }

    // Builds a session from the current m_peerData, so a test that wants another server connection
    // sets it there first. An earlier session object is destroyed only by the assignment to m_fsm,
    // after its settings were replaced and the new session was built; it must be stopped by then,
    // which is what stopPrevious() is for.
    void createFsm(const std::vector<std::string>& args = {})
    {
        m_settings = makeSettings(args);
        m_fsm = std::make_unique<Fsm>(
            kSessionId,
            m_peerData,
            [this](api::NatTraversalResultCode code)
            {
                // Only the first call sets the promise, since a second set_value() would throw on
                // the session's thread. Further calls still raise the counter, which lets a test
                // see that the session finished twice.
                if (++m_finishCount == 1)
                    m_finished.set_value(code);
            },
            *m_settings);
    }

    // The same request from the same connection each time, so calling it again on one session acts
    // as the client's retransmission.
    void connect(ConnectAnswerSink* sink, bool ignoreSourceAddress = false)
    {
        m_fsm->onConnectRequest(m_client, connectRequest(ignoreSourceAddress), sink->handler());
    }

    // The choice of `from` matters for more than the answer: a UDP sender's address counts as an
    // endpoint of the server, a TCP sender's does not.
    void ack(
        const std::shared_ptr<FakeServerConnection>& from,
        api::ConnectionAckRequest request,
        ResultCodeSink* sink)
    {
        m_fsm->onConnectionAckRequest(from, std::move(request), sink->handler());
    }

    // Waits for the message at this position, then parses it. The index counts everything m_server
    // has been sent during the test, not during the session, so the first indication of a second
    // session has index 1. Tests also call it just to wait until the session has contacted the
    // server and expects the ack.
    api::ConnectionRequestedEvent indication(std::size_t index)
    {
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. The checks here therefore let the function go on, and at() guards the access if the
        // message did not come.
        EXPECT_TRUE(m_server->waitForSentMessages(index + 1));
        const auto message = m_server->sentMessages().at(index);
        EXPECT_EQ(vela::stun::MessageClass::indication, message.header.messageClass);
        EXPECT_EQ(0xF0, message.header.method);
        api::ConnectionRequestedEvent event;
        EXPECT_TRUE(event.parse(message)) << event.errorText().toStdString();
        return event;
    }

    // Can be called once for each promise, as get_future() throws the second time; stopPrevious()
    // provides the next promise.
    api::NatTraversalResultCode waitFinished()
    {
        auto future = m_finished.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
        return future.get();
    }

    // Views the settings as the type that is sent to the peers and returns a copy. The indication
    // and the client's answer must both carry these values.
    api::ConnectionParameters params() const
    {
        return static_cast<const api::ConnectionParameters&>(m_settings->connectionParameters());
    }

    vela::network::aio::AbstractAioThread* m_serverThread;
    vela::network::aio::AbstractAioThread* m_clientThread;
    std::shared_ptr<FakeServerConnection> m_server;
    std::shared_ptr<FakeServerConnection> m_client;
    ListeningPeerData m_peerData;
    std::unique_ptr<conf::Settings> m_settings;
    std::unique_ptr<Fsm> m_fsm;
    // Atomic because the finish handler raises it on the session's thread while the test reads it
    // on its own.
    std::atomic<int> m_finishCount{0};
    std::promise<api::NatTraversalResultCode> m_finished;
};

TEST_F(UdpHolePunchingFsm, state_names)
{
    EXPECT_EQ("init", Fsm::toString(Fsm::State::init));
    EXPECT_EQ("waitingServerPeerUDPAddress", Fsm::toString(Fsm::State::waitingServerPeerUDPAddress));
    EXPECT_EQ("waitingConnectionResult", Fsm::toString(Fsm::State::waitingConnectionResult));
    EXPECT_EQ("fini", Fsm::toString(Fsm::State::fini));
    // 17 belongs to none of the named states, so this reaches the fallback.
    EXPECT_EQ("unknown", Fsm::toString(static_cast<Fsm::State>(17)));
}

TEST_F(UdpHolePunchingFsm, connect_sends_the_server_the_clients_endpoints)
{
    struct Case
    {
        bool ignoreSourceAddress;
        std::vector<SocketAddress> expectedUdpEndpoints;
    };
    const Case cases[] = {
        // The source address first; an endpoint with port 0 gets the source port.
        {false, endpoints({"198.51.100.7:50000", "10.0.0.5:50000", "10.0.0.6:6000"})},
        {true, endpoints({"10.0.0.5:50000", "10.0.0.6:6000"})},
    };

    // Not reset between the rounds: both sessions send to the same m_server, so the second one's
    // indication is message 1.
    std::size_t index = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.ignoreSourceAddress);
        stopPrevious();
        createFsm();
        ConnectAnswerSink client;
        connect(&client, c.ignoreSourceAddress);

        const auto event = indication(index++);
        EXPECT_EQ(kSessionId, event.connectSessionId);
        EXPECT_EQ("client-1", event.originatingPeerId);
        EXPECT_EQ(c.expectedUdpEndpoints, event.udpEndpointList);
        EXPECT_TRUE(event.tcpReverseEndpointList.empty());
        EXPECT_EQ(api::ConnectionMethods(api::ConnectionMethod::udpHolePunching), event.connectionMethods);
        EXPECT_EQ(params(), event.params);
        EXPECT_EQ(42, event.peerInfo);
        EXPECT_FALSE(event.isClientBindIndication);
        // Nothing has acknowledged yet, so the client must still be waiting.
        EXPECT_EQ(0u, client.count());
    }
}

// Follows one session over its whole normal path, with a retransmission after the answer, and
// reads the statistics at the end.
TEST_F(UdpHolePunchingFsm, ack_answers_the_client_with_the_servers_endpoints)
{
    createFsm({"-trafficRelay/url", kRelayUrl});
    ConnectAnswerSink client;
    connect(&client);
    // Makes sure that the session has reached the wait for the server before the ack is sent.
    indication(0);

    ResultCodeSink ackAnswer;
    ack(m_server,
        ackRequest(endpoints({"203.0.113.2:7002"}), endpoints({"203.0.113.3:7003"})),
        &ackAnswer);
    ASSERT_TRUE(ackAnswer.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(ackAnswer.answers()[0]));

    ASSERT_TRUE(client.waitFor(1));
    const auto [code, response] = client.answers()[0];
    EXPECT_EQ(api::ResultCode::ok, code);
    // The endpoints the server bound come first, then those of the ack.
    EXPECT_EQ(endpoints({"203.0.113.1:7001", "203.0.113.2:7002"}), response.tcpEndpointList);
    EXPECT_EQ(endpoints({"203.0.113.3:7003"}), response.udpEndpointList);
    EXPECT_EQ("srv.sys", response.destinationHostFullName);
    ASSERT_TRUE(response.trafficRelayUrl);
    EXPECT_EQ(kRelayUrl, *response.trafficRelayUrl);
    EXPECT_EQ(params(), response.params);
    EXPECT_EQ(7, response.peerInfo);

    // A retransmission gets the identical answer and sends the server nothing.
    connect(&client);
    // Waiting for the second answer first makes the message count below meaningful: by then the
    // retransmission has been handled, and a repeated indication would have shown up as a second
    // message.
    ASSERT_TRUE(client.waitFor(2));
    EXPECT_EQ(client.answers()[0], client.answers()[1]);
    EXPECT_EQ(1u, m_server->sentMessageCount());

    ResultCodeSink resultAnswer;
    m_fsm->onConnectionResultRequest(
        resultRequest(api::NatTraversalResultCode::udtConnectFailed), resultAnswer.handler());
    // The client's code is handed to the finish handler unchanged. Waiting for it also means that
    // the session has ended before its statistics are read.
    EXPECT_EQ(api::NatTraversalResultCode::udtConnectFailed, waitFinished());
    ASSERT_TRUE(resultAnswer.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(resultAnswer.answers()[0]));

    const stats::ConnectSession info = m_fsm->statisticsInfo();
    EXPECT_EQ(kSessionId, info.sessionId);
    EXPECT_NE(std::chrono::system_clock::time_point(), info.startTime);
    EXPECT_EQ("198.51.100.7:50000", info.originatingHostEndpoint);
    EXPECT_EQ("client-1", info.originatingHostName);
    // The endpoint is the address of the server's connection, whereas the name below is the
    // \"sys\" the client asked for and not the full name srv.sys given in the answer.
    EXPECT_EQ("192.0.2.10:40000", info.destinationHostEndpoint);
    EXPECT_EQ("sys", info.destinationHostName);
    EXPECT_EQ(api::NatTraversalResultCode::udtConnectFailed, info.resultCode);
    EXPECT_EQ(1, m_finishCount.load());
}

TEST_F(UdpHolePunchingFsm, ack_without_endpoints)
{
    // Over UDP the ack's source address is an endpoint; over TCP nothing is left.
    createFsm();
    ConnectAnswerSink client;
    connect(&client);
    indication(0);

    // The ack comes over another connection than m_server, which the session was started with. It
    // is accepted all the same, and it is this connection's address that ends up in the UDP list.
    const auto udpServer = std::make_shared<FakeServerConnection>(
        TransportProtocol::udp, SocketAddress("203.0.113.9:9999"), m_clientThread);
    ResultCodeSink ackAnswer;
    ack(udpServer, ackRequest({}, {}), &ackAnswer);
    ASSERT_TRUE(client.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(client.answers()[0]));
    EXPECT_EQ(endpoints({"203.0.113.9:9999"}), std::get<1>(client.answers()[0]).udpEndpointList);
    // The ack named no TCP endpoint, so what remains is the one the server had bound.
    EXPECT_EQ(endpoints({"203.0.113.1:7001"}), std::get<1>(client.answers()[0]).tcpEndpointList);
    EXPECT_FALSE(std::get<1>(client.answers()[0]).trafficRelayUrl);
    ASSERT_TRUE(ackAnswer.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(ackAnswer.answers()[0]));

    // A second session: TCP ack with empty lists fails for both peers.
    stopPrevious();
    createFsm();
    ConnectAnswerSink client2;
    connect(&client2);
    indication(1);
    ResultCodeSink ackAnswer2;
    ack(m_server, ackRequest({}, {}), &ackAnswer2);
    ASSERT_TRUE(ackAnswer2.waitFor(1));
    EXPECT_EQ(api::ResultCode::noEndpoints, std::get<0>(ackAnswer2.answers()[0]));
    ASSERT_TRUE(client2.waitFor(1));
    EXPECT_EQ(api::ResultCode::noEndpoints, std::get<0>(client2.answers()[0]));
    EXPECT_EQ(api::ConnectResponse(), std::get<1>(client2.answers()[0]));
    // Zero is the code of a session that ended without a result reported by the client.
    EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());
}

// The second request replaces the first one's answer handler and makes the session send the server
// another indication, as the first may have been lost.
TEST_F(UdpHolePunchingFsm, connect_repeated_before_the_ack_resends_the_indication)
{
    createFsm();
    ConnectAnswerSink first;
    ConnectAnswerSink second;
    connect(&first);
    connect(&second);
    indication(1); //< sent twice

    ResultCodeSink ackAnswer;
    ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &ackAnswer);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(second.answers()[0]));
    // With this wait both peers have been answered before the first sink is checked for staying
    // empty.
    ASSERT_TRUE(ackAnswer.waitFor(1));
    // Only the latest copy is answered; the earlier sender was dropped.
    EXPECT_EQ(0u, first.count());
}

// Lets both waits run out in turn. After 20 ms without an ack the client is answered with
// noReplyFromServer, and after the wait for its result the session finishes with code 0. With a
// result wait of zero a repetition must still be answered and the session must still finish.
TEST_F(UdpHolePunchingFsm, no_ack_in_time)
{
    struct Case
    {
        const char* resultWaitTimeout;
    };
    for (const Case c: {Case{"20ms"}, Case{"0ms"}})
    {
        SCOPED_TRACE(c.resultWaitTimeout);
        stopPrevious();
        createFsm({
            "-cloudConnect/connectionAckAwaitTimeout", "20ms",
            "-cloudConnect/connectionResultWaitTimeout", c.resultWaitTimeout,
            "-trafficRelay/url", kRelayUrl});
        ConnectAnswerSink client;
        connect(&client);

        ASSERT_TRUE(client.waitFor(1));
        const auto [code, response] = client.answers()[0];
        EXPECT_EQ(api::ResultCode::noReplyFromServer, code);
        // The endpoint the server had bound is left out too, although m_peerData has it. The relay
        // address is what the client can still use.
        EXPECT_TRUE(response.tcpEndpointList.empty());
        EXPECT_TRUE(response.udpEndpointList.empty());
        EXPECT_EQ("srv.sys", response.destinationHostFullName);
        EXPECT_EQ(params(), response.params);
        ASSERT_TRUE(response.trafficRelayUrl);
        EXPECT_EQ(kRelayUrl, *response.trafficRelayUrl);

        // Also after noReplyFromServer, a repetition gets the same answer.
        connect(&client);
        ASSERT_TRUE(client.waitFor(2));
        EXPECT_EQ(client.answers()[0], client.answers()[1]);

        EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());
    }
}

TEST_F(UdpHolePunchingFsm, ack_after_the_answer_is_ignored)
{
    // Opened at debug level and before the session exists, so that the line about the ignored ack
    // is captured.
    vela::test::LogCapture log(vela::utils::log::Level::debug);
    createFsm();
    ConnectAnswerSink client;
    connect(&client);
    indication(0);
    ResultCodeSink ackAnswers;
    ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &ackAnswers);
    // Names a different endpoint, 7004 instead of 7002, so that a change to the stored answer
    // would show. The server is told ok for this ack as well.
    ack(m_server, ackRequest(endpoints({"203.0.113.4:7004"}), {}), &ackAnswers);
    ASSERT_TRUE(ackAnswers.waitFor(2));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(ackAnswers.answers()[1]));
    EXPECT_TRUE(log.waitFor(
        "Connection session-1. Received connectionAck while in waitingConnectionResult state. Ignoring..."));

    // A retransmission brings out the answer the session has stored. It must still list 7002 and
    // not 7004.
    connect(&client);
    ASSERT_TRUE(client.waitFor(2));
    EXPECT_EQ(client.answers()[0], client.answers()[1]);
    EXPECT_EQ(endpoints({"203.0.113.1:7001", "203.0.113.2:7002"}),
        std::get<1>(client.answers()[1]).tcpEndpointList);
}

// The client's result arrives while the session still waits for the server. The pending connect
// request must not stay unanswered, so it gets ok with an empty response, and the result code goes
// to the finish handler.
TEST_F(UdpHolePunchingFsm, result_before_the_answer_finishes_the_session)
{
    vela::test::LogCapture log;
    createFsm();
    ConnectAnswerSink client;
    connect(&client);
    indication(0);

    ResultCodeSink resultAnswer;
    m_fsm->onConnectionResultRequest(
        resultRequest(api::NatTraversalResultCode::noSynFromTargetPeer), resultAnswer.handler());
    EXPECT_EQ(api::NatTraversalResultCode::noSynFromTargetPeer, waitFinished());
    ASSERT_TRUE(client.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(client.answers()[0]));
    EXPECT_EQ(api::ConnectResponse(), std::get<1>(client.answers()[0]));
    EXPECT_TRUE(log.contains(
        "Connection session-1. Received ConnectionResultRequest while in state waitingServerPeerUDPAddress"));
}

TEST_F(UdpHolePunchingFsm, no_result_in_time_finishes_without_result)
{
    // Only the wait for the result is shortened. The ack arrives as usual, so it is this timer
    // that ends the session.
    createFsm({"-cloudConnect/connectionResultWaitTimeout", "20ms"});
    ConnectAnswerSink client;
    connect(&client);
    indication(0);
    ResultCodeSink ackAnswer;
    ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &ackAnswer);
    EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());
    // The one answer is that to the ack; running out of time afterwards must not send the client
    // another.
    EXPECT_EQ(1u, client.count());
}

TEST_F(UdpHolePunchingFsm, server_connection_gone)
{
    // Gone before the session starts, or between start and the first connect request.
    for (const bool goneAtStart: {true, false})
    {
        SCOPED_TRACE(goneAtStart);
        stopPrevious();
        auto server = std::make_shared<FakeServerConnection>(
            TransportProtocol::tcp, SocketAddress("192.0.2.10:40000"), m_serverThread);
        // The peer data does not keep the connection alive. Once the local pointer is reset the
        // connection is gone, which is what both rounds rely on.
        m_peerData.peerConnection = server;
        if (goneAtStart)
            server.reset();
        createFsm();
        // Ends the connection in the second round, when the session already exists; in the first
        // round the pointer is null by now and this does nothing.
        server.reset();

        ConnectAnswerSink client;
        connect(&client);
        ASSERT_TRUE(client.waitFor(1));
        EXPECT_EQ(api::ResultCode::serverConnectionClosed, std::get<0>(client.answers()[0]));
        EXPECT_EQ(api::ConnectResponse(), std::get<1>(client.answers()[0]));
        EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());
        // Both ways must lead to exactly one finish, whether the loss was there from the start or
        // came later.
        EXPECT_EQ(1, m_finishCount.load());
    }
}

TEST_F(UdpHolePunchingFsm, answer_ready_before_the_first_connect_request_is_kept_for_it)
{
    enum class First { ack, ackWithoutEndpoints, result };
    struct Case
    {
        First first;
        api::ResultCode expectedCode;
    };
    const Case cases[] = {
        {First::ack, api::ResultCode::ok},
        {First::ackWithoutEndpoints, api::ResultCode::noEndpoints},
        {First::result, api::ResultCode::ok},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(static_cast<int>(c.first));
        stopPrevious();
        createFsm();
        // m_server is shared by all rounds, so the check at the end compares with the count at the
        // start of this round instead of zero.
        const std::size_t indicationsBefore = m_server->sentMessageCount();

        // Both are queued to the session's thread in this order.
        ResultCodeSink firstAnswer;
        switch (c.first)
        {
            case First::ack:
                ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &firstAnswer);
                break;
            case First::ackWithoutEndpoints:
                ack(m_server, ackRequest({}, {}), &firstAnswer);
                break;
            case First::result:
                m_fsm->onConnectionResultRequest(
                    resultRequest(api::NatTraversalResultCode::ok), firstAnswer.handler());
                break;
        }
        ConnectAnswerSink client;
        connect(&client);

        ASSERT_TRUE(client.waitFor(1));
        EXPECT_EQ(c.expectedCode, std::get<0>(client.answers()[0]));
        if (c.first == First::ack)
        {
            EXPECT_EQ(endpoints({"203.0.113.1:7001", "203.0.113.2:7002"}),
                std::get<1>(client.answers()[0]).tcpEndpointList);
            // After an ack with endpoints the session has answered the client and waits for its
            // result, so it needs one to finish. In the other two cases it ends without further
            // input.
            m_fsm->onConnectionResultRequest(
                resultRequest(api::NatTraversalResultCode::ok), firstAnswer.handler());
        }
        waitFinished();
        EXPECT_EQ(1, m_finishCount.load());
        // The server had answered already: it is not asked again.
        if (c.first == First::ack)
        {
            EXPECT_EQ(indicationsBefore, m_server->sentMessageCount());
        }
    }
}

// The answer is ready before the first connect request reaches the session: the server acked
// first, or the server's connection was gone when the session started. That request gets the
// answer and is the one that tells the session who the client is.
TEST_F(UdpHolePunchingFsm, first_connect_request_after_the_answer_records_the_client)
{
    enum class First { ack, serverGoneAtStart };
    struct Case
    {
        First first;
        api::ResultCode expectedCode;
    };
    const Case cases[] = {
        {First::ack, api::ResultCode::ok},
        {First::serverGoneAtStart, api::ResultCode::serverConnectionClosed},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(static_cast<int>(c.first));
        stopPrevious();
        m_peerData.peerConnection = m_server;
        if (c.first == First::serverGoneAtStart)
        {
            auto gone = std::make_shared<FakeServerConnection>(
                TransportProtocol::tcp, SocketAddress("192.0.2.11:40000"), m_serverThread);
            m_peerData.peerConnection = gone;
        }
        createFsm();
        const std::size_t indicationsBefore = m_server->sentMessageCount();

        // Queued to the session's thread in this order: the answer is there before the request.
        m_fsm->start();
        ResultCodeSink ackAnswer;
        if (c.first == First::ack)
            ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &ackAnswer);
        ConnectAnswerSink client;
        connect(&client);

        ASSERT_TRUE(client.waitFor(1));
        EXPECT_EQ(c.expectedCode, std::get<0>(client.answers()[0]));
        const stats::ConnectSession info = m_fsm->statisticsInfo();
        EXPECT_EQ("client-1", info.originatingHostName);
        EXPECT_EQ("198.51.100.7:50000", info.originatingHostEndpoint);
        EXPECT_EQ("sys", info.destinationHostName);
        EXPECT_EQ(indicationsBefore, m_server->sentMessageCount());

        ResultCodeSink resultAnswer;
        if (c.first == First::ack)
        {
            m_fsm->onConnectionResultRequest(
                resultRequest(api::NatTraversalResultCode::ok), resultAnswer.handler());
            ASSERT_TRUE(resultAnswer.waitFor(1));
        }
        waitFinished();
        EXPECT_EQ(1, m_finishCount.load());
    }
}

// A session whose connect request never arrives ends all the same, at the deadline of the state
// it waits in; its answer is kept for as long as the object lives.
TEST_F(UdpHolePunchingFsm, session_without_a_connect_request_finishes_at_its_deadline)
{
    enum class First { ack, serverGoneAtStart };
    struct Case
    {
        First first;
        api::ResultCode keptCode;
    };
    const Case cases[] = {
        {First::ack, api::ResultCode::ok},
        {First::serverGoneAtStart, api::ResultCode::serverConnectionClosed},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(static_cast<int>(c.first));
        stopPrevious();
        m_peerData.peerConnection = m_server;
        if (c.first == First::serverGoneAtStart)
        {
            auto gone = std::make_shared<FakeServerConnection>(
                TransportProtocol::tcp, SocketAddress("192.0.2.11:40000"), m_serverThread);
            m_peerData.peerConnection = gone;
        }
        createFsm({
            "-cloudConnect/connectionAckAwaitTimeout", "20ms",
            "-cloudConnect/connectionResultWaitTimeout", "20ms"});
        m_fsm->start();
        if (c.first == First::ack)
        {
            ResultCodeSink ackAnswer;
            ack(m_server, ackRequest(endpoints({"203.0.113.2:7002"}), {}), &ackAnswer);
            ASSERT_TRUE(ackAnswer.waitFor(1));
            EXPECT_EQ(api::ResultCode::ok, std::get<0>(ackAnswer.answers()[0]));
        }

        EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());

        ConnectAnswerSink client;
        connect(&client);
        ASSERT_TRUE(client.waitFor(1));
        EXPECT_EQ(c.keptCode, std::get<0>(client.answers()[0]));
        EXPECT_EQ(1, m_finishCount.load());
    }
}

// The server's connection is gone when the connect request is to be told to it: the session ends,
// and a copy of the request that arrives before the end answers in place of the first.
TEST_F(UdpHolePunchingFsm, connect_repeated_after_the_server_connection_is_gone_answers_the_latest_copy)
{
    auto server = std::make_shared<FakeServerConnection>(
        TransportProtocol::tcp, SocketAddress("192.0.2.11:40000"), m_serverThread);
    m_peerData.peerConnection = server;
    createFsm();
    server.reset();

    // Held, so that both copies are queued before the end of the session is.
    std::promise<void> holding;
    std::promise<void> queued;
    auto queuedFuture = queued.get_future().share();
    m_serverThread->post(
        [&holding, queuedFuture]()
        {
            holding.set_value();
            queuedFuture.wait();
        });
    holding.get_future().wait();
    ConnectAnswerSink first;
    ConnectAnswerSink second;
    connect(&first);
    connect(&second);
    queued.set_value();

    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(api::ResultCode::serverConnectionClosed, std::get<0>(second.answers()[0]));
    EXPECT_EQ(api::ConnectResponse(), std::get<1>(second.answers()[0]));
    EXPECT_EQ(api::NatTraversalResultCode(0), waitFinished());
    EXPECT_EQ(0u, first.count());
    EXPECT_EQ(1, m_finishCount.load());
}

TEST_F(UdpHolePunchingFsm, stopped_session_calls_no_finish_handler)
{
    createFsm();
    ConnectAnswerSink client;
    connect(&client);
    indication(0);
    // The result is answered, and done() queued behind the answer. The stop comes first: it is
    // made from the answer's handler, on the session's thread, before done() is queued.
    ResultCodeSink resultAnswer;
    auto answer = resultAnswer.handler();
    m_fsm->onConnectionResultRequest(
        resultRequest(api::NatTraversalResultCode::ok),
        [this, answer](api::ResultCode code)
        {
            // Runs on the session's own thread, where the stop takes effect at once instead of
            // waiting for that same thread.
            m_fsm->pleaseStopSync();
            answer(code);
        });
    ASSERT_TRUE(resultAnswer.waitFor(1));
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(resultAnswer.answers()[0]));
    // Whatever the session queued after its stop has run (and did nothing) by now.
    std::promise<void> drained;
    m_serverThread->post([&drained]() { drained.set_value(); });
    drained.get_future().wait();
    m_fsm.reset();
    EXPECT_EQ(0, m_finishCount.load());

    // The second part stops from the test's thread, in the middle of the wait for the ack. Neither
    // the finish handler nor the client may be called. m_fsm is null here, so stopPrevious() only
    // renews the promise and the counter.
    stopPrevious();
    createFsm();
    ConnectAnswerSink client2;
    connect(&client2);
    indication(1);
    m_fsm->pleaseStopSync();
    m_fsm.reset();
    EXPECT_EQ(0, m_finishCount.load());
    EXPECT_EQ(0u, client2.count());
}

TEST_F(UdpHolePunchingFsm, requests_queued_behind_the_end_of_the_session_are_answered_not_found)
{
    // The session's thread is held; a connect and a result are queued to it; the session stops
    // before they run. Their work is dropped, and they are answered all the same.
    createFsm();
    std::promise<void> holding;
    std::promise<void> queued;
    // Shared because the lambda takes its own copy, and a plain std::future cannot be copied.
    auto queuedFuture = queued.get_future().share();
    m_serverThread->post(
        [this, &holding, queuedFuture]()
        {
            holding.set_value();
            queuedFuture.wait();
            m_fsm->pleaseStopSync(); //< on the session's thread: stops at once
        });
    // From here on the session's thread is blocked, so what the two requests queue to it cannot
    // run until `queued` is set. The stop then comes ahead of both.
    holding.get_future().wait();
    ConnectAnswerSink client;
    connect(&client);
    ResultCodeSink result;
    m_fsm->onConnectionResultRequest(resultRequest(api::NatTraversalResultCode::ok), result.handler());
    queued.set_value();

    ASSERT_TRUE(client.waitFor(1));
    EXPECT_EQ(api::ResultCode::notFound, std::get<0>(client.answers()[0]));
    ASSERT_TRUE(result.waitFor(1));
    EXPECT_EQ(api::ResultCode::notFound, std::get<0>(result.answers()[0]));
    // A stop is not a finish, so the handler stays silent although both requests were answered.
    EXPECT_EQ(0, m_finishCount.load());
}

TEST_F(UdpHolePunchingFsm, finish_handler_may_destroy_the_session)
{
    // The session is built by hand instead of with createFsm(), because its finish handler has to
    // own it. m_fsm stays null, and the settings stay with the fixture, so they outlive the
    // session.
    m_settings = makeSettings();
    std::promise<api::NatTraversalResultCode> destroyed;
    Fsm* fsm = nullptr;
    // The handler holds a copy of this pointer and the session holds the handler, which makes a
    // cycle. The reset inside the handler breaks it.
    auto owner = std::make_shared<std::unique_ptr<Fsm>>();
    *owner = std::make_unique<Fsm>(
        kSessionId,
        m_peerData,
        [owner, &destroyed](api::NatTraversalResultCode code)
        {
            owner->reset(); //< as the processor does, on the session's thread
            // Uses a capture after the session object is gone, so the session has to keep the
            // handler itself alive until the call returns.
            destroyed.set_value(code);
        },
        *m_settings);
    // Taken before the first request, so that the test does not read the owner while the handler
    // resets it on another thread. The raw pointer is not used after the result request.
    fsm = owner->get();

    ConnectAnswerSink client;
    fsm->onConnectRequest(m_client, connectRequest(), client.handler());
    indication(0);
    ResultCodeSink resultAnswer;
    fsm->onConnectionResultRequest(
        resultRequest(api::NatTraversalResultCode::tcpConnectFailed), resultAnswer.handler());
    auto future = destroyed.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(api::NatTraversalResultCode::tcpConnectFailed, future.get());
    // The result came before any ack, so the client's pending request is answered although the
    // session is destroyed in the same course.
    ASSERT_TRUE(client.waitFor(1));
    owner.reset();
}

} // namespace
} // namespace vela::hpm::test
