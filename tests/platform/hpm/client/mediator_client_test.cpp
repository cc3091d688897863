#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/release_on_its_thread.h"
#include "platform/hpm/api/attribute_types.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/client/make_sync_call.h"
#include "platform/hpm/client/mediator_address_publisher.h"
#include "platform/hpm/client/mediator_connector.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/udp_server.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::api::test {

namespace {

using vela::stun::Header;
using vela::stun::Message;
using vela::stun::MessageClass;

// Both sides work from these constants: SetUp() gives them to the connector and verified() expects
// them in each request. The wrong-key cases replace only the key, so there the ids still match and
// the signature alone decides.
constexpr char kSystemId[] = "system-1";
constexpr char kServerId[] = "server-1";
constexpr char kKey[] = "key-of-system-1";

/** How the test's mediator side answers listen. */
enum class Answer
{
    signedCheck, //< ok when the signature verifies, else error 3 with ResultCode
    errorWithoutResultCode, //< error response, no ResultCode attribute
    unparsableSuccess, //< success response whose record does not read
    none, //< closes nothing, answers nothing
};

class MediatorClient: public ::testing::Test
{
protected:
    // The processors are registered before either server listens, so no request can meet a
    // half-filled dispatcher. They capture the fixture itself, which is why TearDown() has to stop
    // the servers while its members still exist.
    void SetUp() override
    {
        m_dispatcher.registerRequestProcessor(toInt(MethodType::listen),
            [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
            {
                onListen(std::move(connection), std::move(request));
            });
        m_dispatcher.registerRequestProcessor(toInt(MethodType::bind),
            [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
            {
                // The attribute pointer is null when the request has no list. That is stored as an
                // empty vector, so the test's comparison fails cleanly instead of reading through
                // null.
                const auto* endpoints = request.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
                {
                    // The endpoints are stored before the response goes out, because the response
                    // is what lets the test go on and read them. The lock ends before the send, so
                    // the test does not have to wait for it.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_boundEndpoints = endpoints ? endpoints->get() : std::vector<SocketAddress>();
                }
                connection->sendMessage(answer(request, verified(request)));
            });
        m_dispatcher.registerRequestProcessor(toInt(MethodType::ping),
            [](std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
            {
                // Like the mediator: a success response holding only the endpoint list, here the
                // requested endpoints in reverse order; an empty request list gets an answer
                // without the list.
                if (!verified(request))
                {
                    connection->sendMessage(answer(request, false));
                    return;
                }
                const auto* endpoints = request.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
                std::vector<SocketAddress> answered = endpoints ? endpoints->get() : std::vector<SocketAddress>();
                // Built by hand because answer() would add a ResultCode, and this response must
                // hold nothing but the list.
                Message response(Header(MessageClass::successResponse, request.header.method, request.header.transactionId));
                // With no endpoints the attribute is left out altogether. The client then gets a
                // success response it cannot read, which the ping test expects as
                // responseParseError.
                if (!answered.empty())
                {
                    // The reversed order proves that the client returns what was answered and not
                    // its own argument: {first, second} comes back as {second, first}.
                    std::reverse(answered.begin(), answered.end());
                    response.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(answered);
                }
                connection->sendMessage(std::move(response));
            });
        // Only the signature decides the answer here; the content of the acknowledgement is not
        // looked at.
        m_dispatcher.registerRequestProcessor(toInt(MethodType::connectionAck),
            [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
            {
                connection->sendMessage(answer(request, verified(request)));
            });

        m_tcpServer = std::make_unique<vela::stun::SocketServer>(
            &m_dispatcher, false, network::NatTraversalSupport::disabled);
        ASSERT_TRUE(m_tcpServer->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_tcpServer->listen(128));
        m_udpServer = std::make_unique<vela::stun::UdpServer>(&m_dispatcher);
        ASSERT_TRUE(m_udpServer->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_udpServer->listen());

        // The address is taken from the bound server, so this has to come after bind(). Only the
        // TCP address goes into the connector; the UDP test passes the UDP server's address
        // itself.
        m_connector.setMediatorEndpoint(m_tcpServer->getLocalAddress());
        m_connector.setSystemCredentials(SystemCredentials(kSystemId, kServerId, kKey));
    }

    // The order matters: first UDP stops delivering requests, then the kept listen connection is
    // released, and the TCP server goes last because it must outlive that connection.
    void TearDown() override
    {
        m_udpServer->pleaseStopSync();
        std::shared_ptr<vela::stun::AbstractServerConnection> listenConnection;
        {
            // A connection must not outlive the server that holds it.
            std::lock_guard<std::mutex> lock(m_mutex);
            // Moved out under the lock but released after it. If the release waited for the
            // connection's thread while m_mutex was held, an onListen() waiting there for the same
            // mutex would block both.
            listenConnection = std::move(m_listenConnection);
        }
        vela::test::releaseOnItsThread(&listenConnection);
        m_tcpServer.reset();
    }

    // True when both id attributes are present, both match the constants and the message integrity
    // verifies with kSystemId as the user name and kKey as the key. The null checks come first, so
    // a request without an id is refused rather than dereferenced.
    static bool verified(const Message& request)
    {
        const auto* systemId = request.getAttribute<vela::stun::extension::attrs::SystemId>();
        const auto* serverId = request.getAttribute<vela::stun::extension::attrs::ServerId>();
        return systemId && serverId && systemId->getString() == kSystemId
            && serverId->getString() == kServerId && request.verifyIntegrity(kSystemId, kKey);
    }

    // Takes the method and the transaction id from the request, since a STUN client matches a
    // response to its request by that id. A refusal carries both a ResultCode and a 401 ErrorCode;
    // the tests expect the client to report the ResultCode, notAuthorized.
    static Message answer(const Message& request, bool ok)
    {
        if (ok)
        {
            Message response(Header(MessageClass::successResponse, request.header.method, request.header.transactionId));
            response.newAttribute<vela::stun::extension::attrs::ResultCode>(ResultCode::ok);
            return response;
        }
        Message response(Header(MessageClass::errorResponse, request.header.method, request.header.transactionId));
        response.newAttribute<vela::stun::extension::attrs::ResultCode>(ResultCode::notAuthorized);
        response.newAttribute<vela::stun::attrs::ErrorCode>(401, "Wrong message integrity");
        return response;
    }

    // Keeps the connection before it answers, because a test may use m_listenConnection as soon as
    // its listen call has returned. A later listen replaces the connection kept by an earlier one.
    void onListen(std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listenConnection = connection;
        }
        // m_answer is read without m_mutex. This relies on tests setting it before they send the
        // listen request that leads here.
        switch (m_answer)
        {
            case Answer::signedCheck:
            {
                Message response = answer(request, verified(request));
                // The record is added to a success response only, so a refused listen goes out
                // with nothing but its codes.
                if (response.header.messageClass == MessageClass::successResponse)
                {
                    ListenResponse record;
                    record.trafficRelayUrl = QByteArray("http://relay");
                    record.serialize(&response);
                }
                connection->sendMessage(std::move(response));
                return;
            }
            case Answer::errorWithoutResultCode:
            {
                // Built by hand because answer(request, false) would add the ResultCode that this
                // case has to lack. The client must then find a code of its own, and the test
                // expects otherLogicError.
                Message response(Header(MessageClass::errorResponse, request.header.method, request.header.transactionId));
                response.newAttribute<vela::stun::attrs::ErrorCode>(500, "Server Error");
                connection->sendMessage(std::move(response));
                return;
            }
            case Answer::unparsableSuccess:
            {
                // A keep-alive options attribute that does not read.
                Message response = answer(request, true);
                // The response starts out as a good one with ResultCode ok, so the text in place
                // of real keep-alive options is the only thing that can make the client fail.
                response.newAttribute<vela::stun::attrs::Unknown>(
                    AttributeType::keepAliveOptionsAttribute, QByteArray("not keep-alive options"));
                connection->sendMessage(std::move(response));
                return;
            }
            // The connection stays open, as m_listenConnection still holds it, so the client sees
            // no disconnect and has to end the request by its own timeout.
            case Answer::none:
                return;
        }
    }

    // Turns the asynchronous listen() into a blocking call: the handler passed in receives the
    // arguments, and they come back as a tuple. The connection is captured as a plain pointer, so
    // the caller must keep it alive until this returns.
    std::tuple<ResultCode, ListenResponse> listen(MediatorServerTcpConnection* connection)
    {
        return makeSyncCall<ResultCode, ListenResponse>(
            std::function<void(std::function<void(ResultCode, ListenResponse)>)>(
                [connection](std::function<void(ResultCode, ListenResponse)> handler)
                {
                    connection->listen(ListenRequest(kSystemId, kServerId), std::move(handler));
                }));
    }

    // Declared before the servers, which hold its address, so that it is destroyed after them.
    vela::stun::MessageDispatcher m_dispatcher;
    std::unique_ptr<vela::stun::SocketServer> m_tcpServer;
    std::unique_ptr<vela::stun::UdpServer> m_udpServer;
    MediatorConnector m_connector;
    Answer m_answer = Answer::signedCheck;
    // Guards m_listenConnection and m_boundEndpoints, which the processors write and the tests
    // read.
    std::mutex m_mutex;
    // The connection of the latest listen, kept so that a test can send an indication down it.
    // TearDown() must release it before m_tcpServer goes.
    std::shared_ptr<vela::stun::AbstractServerConnection> m_listenConnection;
    std::vector<SocketAddress> m_boundEndpoints;
};

} // namespace

TEST_F(MediatorClient, listen_is_signed_and_its_response_parsed)
{
    auto connection = m_connector.systemConnection();
    const auto [resultCode, response] = listen(connection.get());
    EXPECT_EQ(ResultCode::ok, resultCode);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(response.trafficRelayUrl);
    EXPECT_EQ("http://relay", *response.trafficRelayUrl);
    EXPECT_FALSE(connection->localAddress().isNull());
}

// Checks which ResultCode the client reports when listen is refused, fails without a ResultCode,
// or succeeds with a record that cannot be read.
TEST_F(MediatorClient, result_codes_of_failures)
{
    struct Case
    {
        Answer answer;
        bool wrongKey;
        ResultCode expected;
        // Null when the case expects no particular log line; the log is then not checked.
        const char* logLine;
    };
    // In the first case the client signs with "other key", verified() returns false and the client
    // passes on notAuthorized. The other two sign correctly and fail because of what the mediator
    // side answers.
    const Case cases[] = {
        {Answer::signedCheck, true, ResultCode::notAuthorized, nullptr},
        {Answer::errorWithoutResultCode, false, ResultCode::otherLogicError, nullptr},
        {Answer::unparsableSuccess, false, ResultCode::responseParseError, "Failed to parse listen response: "},
    };
    for (const Case& testCase: cases)
    {
        // A new capture for each case, so a line logged by an earlier case cannot satisfy a later
        // one.
        vela::test::LogCapture log;
        m_answer = testCase.answer;
        // Set anew in every round, before the connection is taken, so the wrong key of the first
        // case does not carry over into the next.
        m_connector.setSystemCredentials(
            SystemCredentials(kSystemId, kServerId, testCase.wrongKey ? "other key" : kKey));
        auto connection = m_connector.systemConnection();
        EXPECT_EQ(testCase.expected, std::get<0>(listen(connection.get())));
        if (testCase.logLine)
        {
            EXPECT_TRUE(log.contains(testCase.logLine));
        }
    }
}

// Covers two ways to get no response at all: a connector without a mediator address, and a
// mediator that stays silent. Both must end in networkError rather than leave the handler
// uncalled.
TEST_F(MediatorClient, transport_error_gives_network_error)
{
    vela::test::LogCapture log;
    MediatorConnector nowhere;
    auto connection = nowhere.systemConnection(); // no address at all
    EXPECT_EQ(ResultCode::networkError, std::get<0>(listen(connection.get())));
    EXPECT_TRUE(log.contains("Error performing listen request to connection_mediator. "));

    m_answer = Answer::none;
    auto silent = m_connector.systemConnection();
    // Nothing else ends this request, so the short timeout also sets how long the test takes.
    silent->setRequestTimeout(std::chrono::milliseconds(50));
    EXPECT_EQ(ResultCode::networkError, std::get<0>(listen(silent.get())));
}

TEST_F(MediatorClient, sync_call_whose_client_stops_is_answered_network_error)
{
    // Whenever the stop comes (before the request is sent, or while it waits for an answer that
    // never comes), the call is answered once: the waiting caller never sees a broken promise.
    m_answer = Answer::none;
    auto connection = m_connector.systemConnection();
    auto call = std::async(std::launch::async, [&]() { return std::get<0>(listen(connection.get())); });
    connection->pleaseStopSync();
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(ResultCode::networkError, call.get());
}

TEST_F(MediatorClient, connection_requested_indications_reach_the_handler)
{
    auto connection = m_connector.systemConnection();
    std::promise<ConnectionRequestedEvent> received;
    // Installed before listen, so that an indication arriving right after the listen response
    // already finds its handler. The promise can be set once, so the test must send exactly one
    // indication.
    connection->setOnConnectionRequestedHandler(
        [&received](ConnectionRequestedEvent event) { received.set_value(std::move(event)); });
    // Has to succeed before anything is sent back: it is onListen() that fills m_listenConnection,
    // which is dereferenced below.
    ASSERT_EQ(ResultCode::ok, std::get<0>(listen(connection.get())));

    ConnectionRequestedEvent event;
    event.connectSessionId = "session-1";
    event.udpEndpointList.push_back(SocketAddress("192.0.2.1:5000"));
    event.connectionMethods = ConnectionMethod::udpHolePunching;
    Message indication(Header(MessageClass::indication, ConnectionRequestedEvent::kMethod));
    event.serialize(&indication);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listenConnection->sendMessage(std::move(indication));
    }
    auto future = received.get_future();
    // The bounded wait turns a lost indication into a failure. It is fatal because get() on the
    // next line would otherwise block.
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    const ConnectionRequestedEvent got = future.get();
    EXPECT_EQ("session-1", got.connectSessionId);
    EXPECT_EQ(event.udpEndpointList, got.udpEndpointList);
}

TEST_F(MediatorClient, address_publisher_sends_bind_with_the_endpoints)
{
    network::cloud::MediatorAddressPublisher publisher(m_connector.systemConnection());
    const std::list<SocketAddress> addresses{SocketAddress("192.0.2.1:80"), SocketAddress("192.0.2.2:8080")};
    std::promise<ResultCode> done;
    publisher.updateAddresses(addresses, [&done](ResultCode resultCode) { done.set_value(resultCode); });
    // The handler's ok means the mediator side has verified and answered the bind, and that answer
    // is sent after m_boundEndpoints is filled, so the comparison below reads the finished list.
    EXPECT_EQ(ResultCode::ok, done.get_future().get());
    std::lock_guard<std::mutex> lock(m_mutex);
    // The publisher takes a list and the mediator side keeps a vector, so the addresses are copied
    // over for the comparison, which checks their order too.
    EXPECT_EQ(std::vector<SocketAddress>(addresses.begin(), addresses.end()), m_boundEndpoints);
}

TEST_F(MediatorClient, connection_ack_over_udp_is_signed)
{
    // The target is given explicitly here. The connector is the only argument that holds
    // credentials, so an ok answer shows that the client signed with them.
    MediatorServerConnection<vela::stun::UdpClient> client(&m_connector, m_udpServer->address());
    ConnectionAckRequest ack;
    ack.connectSessionId = "session-1";
    const auto [resultCode] = makeSyncCall<ResultCode>(
        std::function<void(std::function<void(ResultCode)>)>(
            [&](std::function<void(ResultCode)> handler) { client.connectionAck(ack, std::move(handler)); }));
    EXPECT_EQ(ResultCode::ok, resultCode);
}

TEST_F(MediatorClient, ping_is_signed_and_gives_the_answered_endpoints)
{
    const SocketAddress first("192.0.2.1:80");
    const SocketAddress second("192.0.2.2:8080");
    struct Case
    {
        std::vector<SocketAddress> endpoints;
        bool wrongKey;
        ResultCode expected;
        std::vector<SocketAddress> answered;
    };
    // The first case expects the two endpoints swapped by the processor. A refused or unreadable
    // response must come with an empty list as well as its code.
    const Case cases[] = {
        {{first, second}, false, ResultCode::ok, {second, first}},
        {{first}, true, ResultCode::notAuthorized, {}},
        {{}, false, ResultCode::responseParseError, {}}, //< success response without the list
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(static_cast<int>(testCase.expected));
        vela::test::LogCapture log;
        m_connector.setSystemCredentials(
            SystemCredentials(kSystemId, kServerId, testCase.wrongKey ? "other key" : kKey));
        auto connection = m_connector.systemConnection();
        const auto [resultCode, answered] = makeSyncCall<ResultCode, std::vector<SocketAddress>>(
            std::function<void(std::function<void(ResultCode, std::vector<SocketAddress>)>)>(
                [&](std::function<void(ResultCode, std::vector<SocketAddress>)> handler)
                {
                    connection->ping(testCase.endpoints, std::move(handler));
                }));
        EXPECT_EQ(testCase.expected, resultCode);
        EXPECT_EQ(testCase.answered, answered);
        if (testCase.expected == ResultCode::responseParseError)
        {
            EXPECT_TRUE(log.contains("Failed to parse ping response: "));
        }
    }
}

// Checks which address texts are accepted and what endpoint comes out of them, without the
// fixture's servers.
TEST(MediatorConnector, mediator_address_forms)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* endpoint;
    };
    const Case cases[] = {
        {"stun://127.0.0.1:4000", true, "127.0.0.1:4000"},
        {"stun://localhost", true, "127.0.0.1:3345"},
        {"127.0.0.1:5000", true, "127.0.0.1:5000"},
        {"http://127.0.0.1:5000", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.text);
        // A new connector for each case, so that an endpoint accepted earlier cannot hide that a
        // refused text leaves it unset.
        MediatorConnector connector;
        EXPECT_EQ(testCase.valid, connector.setMediatorAddress(QString::fromLatin1(testCase.text)));
        if (testCase.valid)
        {
            ASSERT_TRUE(connector.udpEndpoint());
            EXPECT_EQ(SocketAddress(testCase.endpoint), *connector.udpEndpoint());
            // One address text sets both endpoints, and they must be equal.
            EXPECT_EQ(*connector.tcpEndpoint(), *connector.udpEndpoint());
        }
        else
        {
            EXPECT_FALSE(connector.udpEndpoint());
        }
    }
    EXPECT_EQ(QUrl("stun://127.0.0.1:3345"), MediatorConnector::makeUrl(SocketAddress("127.0.0.1:3345")));
}

} // namespace vela::hpm::api::test
