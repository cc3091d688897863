/*
 * Drives an emulated server against a test mediator that records what reaches it, such as bound
 * endpoints and connection acks. The fixture gives both sides one system id and key, so signed
 * requests pass unless a test builds a system with another key. A server is started, then bound,
 * then made to listen. After that either the mediator sends it a connectionRequested indication
 * directly, or a ConnectingPeer asks for it by its full name, and the handlers a test installs
 * choose what the server does. The last tests read the JSON that the emulator's own HTTP server
 * returns.
 */
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "platform/hpm/api/connection_method.h"
#include "platform/http/http_client.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_module_information.h"
#include "platform/utils/json/kw_ping_reply.h"
#include "platform/utils/uuid.h"
#include "src/test_support/connecting_peer.h"
#include "src/test_support/mediaserver_emulator.h"
#include "tests/functional/test_support/test_mediator.h"
#include "tests/support/bound_socket.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

using Action = MediaServerEmulator::ActionToTake;

// Must stay a UUID: the ping test parses it with KwUuid and expects the result as localSystemId.
constexpr char kSystemId[] = "3a8f6b1e-5c2d-4e7f-9a0b-1c2d3e4f5a6b";
constexpr char kAuthKey[] = "Zq83uLfDg7zNx5Vp";

// The servers are locals of the test bodies, so they are destroyed before the fixture's mediator,
// to which they are connected.
class MediaServerEmulatorTest: public ::testing::Test
{
protected:
    MediaServerEmulatorTest():
        m_mediator(kSystemId, kAuthKey),
        m_system(kSystemId, kAuthKey, true)
    {
    }

    // Leaves bind() and listen() to the caller, so that a test can check their results or set a
    // public address first. A failed start is noted by EXPECT_TRUE and the server is returned all
    // the same, because ASSERT_TRUE works only in functions that return void.
    std::unique_ptr<MediaServerEmulator> startServer(
        AbstractCloudDataProvider::System system, bool listenToConnectRequests = true)
    {
        auto server = std::make_unique<MediaServerEmulator>(m_mediator.endpoint(), system);
        EXPECT_TRUE(server->start(listenToConnectRequests));
        return server;
    }

    /** A started, bound and listening server of the test system. */
    std::unique_ptr<MediaServerEmulator> listeningServer()
    {
        auto server = startServer(m_system);
        EXPECT_EQ(api::ResultCode::ok, server->bind());
        EXPECT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));
        return server;
    }

    ConnectingPeer::Result connectTo(const MediaServerEmulator& server)
    {
        ConnectingPeer peer(m_mediator.endpoint());
        // Some cases leave the peer without an answer it waits for; the short time-outs keep those
        // cases from slowing the whole test.
        peer.setUdpRetransmissionTimeout(std::chrono::milliseconds(100));
        peer.setResponseTimeout(std::chrono::seconds(2));
        return peer.connect(server.fullName());
    }

    TestMediator m_mediator;
    AbstractCloudDataProvider::System m_system;
};

} // namespace

TEST_F(MediaServerEmulatorTest, empty_server_id_becomes_a_uuid)
{
    MediaServerEmulator server(m_mediator.endpoint(), m_system, QByteArray());
    // fromString() gives a null id for text that is no UUID, so a non-null one shows that the
    // generated id has the right form.
    EXPECT_FALSE(vela::utils::KwUuid::fromString(server.serverId()).isNull());
    EXPECT_EQ(server.serverId() + "." + kSystemId, server.fullName());

    // An id that is given is kept even when it is no UUID: "office" leads to "office.", followed
    // by the system id.
    MediaServerEmulator named(m_mediator.endpoint(), m_system, "office");
    EXPECT_EQ(QByteArray("office.") + kSystemId, named.fullName());
}

TEST_F(MediaServerEmulatorTest, signed_bind_and_listen_are_accepted)
{
    auto server = startServer(m_system);
    ASSERT_EQ(api::ResultCode::ok, server->bind());
    // No public address is set and the mediator is on this host, so bind() publishes one endpoint,
    // that of the emulator's HTTP server.
    ASSERT_EQ(std::vector<SocketAddress>{server->endpoint()}, m_mediator.lastBoundEndpoints());

    const auto [resultCode, response] = server->listen();
    EXPECT_EQ(api::ResultCode::ok, resultCode);
    ASSERT_TRUE(response.keepAliveOptions);
    EXPECT_EQ(KeepAliveOptions(std::chrono::seconds(10), std::chrono::seconds(10), 3), *response.keepAliveOptions);
    EXPECT_FALSE(server->mediatorConnectionLocalAddress().isNull());

    // The new addresses replace the bound one instead of joining it: the mediator's last list has
    // one endpoint after bind() and two here, not three.
    EXPECT_EQ(api::ResultCode::ok,
        server->updateTcpAddresses({SocketAddress("192.0.2.1:80"), SocketAddress("192.0.2.2:80")}));
    EXPECT_EQ(2U, m_mediator.lastBoundEndpoints().size());
}

TEST_F(MediaServerEmulatorTest, published_endpoints_are_ones_a_peer_can_reach)
{
    // A mediator elsewhere is given no loopback endpoint: without a public address, nothing.
    MediaServerEmulator remote(SocketAddress("192.0.2.10:3345"), m_system);
    // This server is neither started nor bound: the list follows from the mediator's address and
    // the public address alone.
    EXPECT_TRUE(remote.publishedEndpoints().empty());
    remote.setPublicAddress(SocketAddress("198.51.100.7:8080"));
    EXPECT_EQ(std::list<SocketAddress>{SocketAddress("198.51.100.7:8080")}, remote.publishedEndpoints());

    // A public address without a port takes the HTTP server's.
    auto server = startServer(m_system);
    // Set before bind(), because the bind request carries the published list to the mediator.
    server->setPublicAddress(SocketAddress("198.51.100.7:0"));
    ASSERT_EQ(api::ResultCode::ok, server->bind());
    const SocketAddress expected(HostAddress("198.51.100.7"), server->endpoint().port());
    EXPECT_EQ(std::vector<SocketAddress>{expected}, m_mediator.lastBoundEndpoints());

    // Back to none: beside a mediator on loopback, the loopback endpoint.
    server->setPublicAddress(boost::none);
    EXPECT_EQ(std::list<SocketAddress>{server->endpoint()}, server->publishedEndpoints());
}

TEST_F(MediaServerEmulatorTest, requests_signed_with_a_wrong_key_are_refused)
{
    // The system id is one the mediator knows, so only the key can be the cause of the refusal.
    auto server = startServer(AbstractCloudDataProvider::System(kSystemId, "wrong key", true));
    EXPECT_EQ(api::ResultCode::notAuthorized, server->bind());
    EXPECT_EQ(api::ResultCode::notAuthorized, std::get<0>(server->listen()));
}

TEST_F(MediaServerEmulatorTest, unreachable_mediator_gives_network_error)
{
    // A port held by the test on which nothing listens: TCP connections to it are refused.
    const vela::test::BoundSocket refusing(SOCK_STREAM, vela::test::BoundSocket::Listening::no);
    ASSERT_TRUE(refusing.bound());
    MediaServerEmulator server(SocketAddress(HostAddress::localhost, refusing.port()), m_system);
    // Starting succeeds without a reachable mediator; the failure shows in the first request.
    ASSERT_TRUE(server.start(true));
    EXPECT_EQ(api::ResultCode::networkError, server.bind());
}

// That an ack is missing cannot be waited for, so a second indication, which is acked, marks the
// point of the check. When its ack has arrived, the list must hold that one ack and nothing for
// "first".
TEST_F(MediaServerEmulatorTest, ignored_indication_sends_no_ack)
{
    auto server = listeningServer();
    std::promise<void> ignored;
    int calls = 0;
    server->setOnConnectionRequestedHandler(
        [&](api::ConnectionRequestedEvent) {
            // The comma expression fulfils the promise on the first call only; a second
            // set_value() would throw std::future_error. Later calls take the other branch and let
            // the ack go out.
            return ++calls == 1 ? (ignored.set_value(), Action::ignoreIndication) : Action::proceedWithConnection;
        });

    api::ConnectionRequestedEvent first;
    first.connectSessionId = "first";
    first.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ASSERT_TRUE(m_mediator.sendConnectionRequested(first));
    // Makes sure the handler has counted "first" before "second" is sent, so that the ignored one
    // is the one meant.
    ignored.get_future().wait();

    api::ConnectionRequestedEvent second = first;
    second.connectSessionId = "second";
    ASSERT_TRUE(m_mediator.sendConnectionRequested(second));
    ASSERT_TRUE(m_mediator.waitForAcks(1));
    const auto acks = m_mediator.acks();
    ASSERT_EQ(1U, acks.size());
    EXPECT_EQ("second", acks[0].request.connectSessionId);
    EXPECT_EQ(api::ConnectionMethods(api::ConnectionMethod::udpHolePunching), acks[0].request.connectionMethods);
    // The ack went from the emulator's hole-punching socket.
    EXPECT_EQ(server->udpHolePunchingEndpoint().port(), acks[0].source.port());
}

TEST_F(MediaServerEmulatorTest, without_ack_response_handler_no_rendezvous_is_attempted)
{
    // Created before the server, so that no message of the server is missed.
    vela::test::LogCapture log;
    auto server = listeningServer();
    api::ConnectionRequestedEvent event;
    event.connectSessionId = "session";
    // Gives the server a peer address, so that the lack of a rendezvous is not due to an empty
    // endpoint list.
    event.udpEndpointList.push_back(SocketAddress("127.0.0.1:9"));
    ASSERT_TRUE(m_mediator.sendConnectionRequested(event));
    ASSERT_TRUE(m_mediator.waitForAcks(1));
    // The mediator has the ack before the emulator has its answer. Until that answer has been
    // handled, the absence of a rendezvous message would prove nothing.
    ASSERT_TRUE(log.waitFor("Connection ack answered: ok"));
    EXPECT_FALSE(log.contains("Starting rendezvous connect"));
    // The UDP socket was not given to UDT.
    EXPECT_FALSE(server->udpHolePunchingEndpoint().isNull());
    EXPECT_FALSE(server->isUdtConnectionEstablished());
}

TEST_F(MediaServerEmulatorTest, closing_connection_to_mediator_from_the_handler)
{
    auto server = listeningServer();
    std::promise<void> handled;
    server->setOnConnectionRequestedHandler(
        [&](api::ConnectionRequestedEvent) { handled.set_value(); return Action::closeConnectionToMediator; });
    api::ConnectionRequestedEvent event;
    event.connectSessionId = "session";
    ASSERT_TRUE(m_mediator.sendConnectionRequested(event));
    handled.get_future().wait();
    // The emulator opens no new connection for these requests: both fail, and the connector is
    // gone.
    EXPECT_EQ(api::ResultCode::networkError, server->bind());
    EXPECT_EQ(api::ResultCode::networkError, std::get<0>(server->listen()));
    EXPECT_EQ(nullptr, server->mediatorConnector());
}

TEST_F(MediaServerEmulatorTest, rendezvous_and_answers_depend_on_the_action_after_ack)
{
    // What the peer should see for one action. synCorrect is read only when synAnswered is true,
    // since without an answer there is no session id to compare.
    struct Case
    {
        Action action;
        bool synAnswered;
        bool synCorrect;
        bool tunnelConnectionChosenAnswered;
    };
    // A wrong session id also costs the peer the second answer: after sendBadSynAck the SYN is
    // answered but tunnelConnectionChosen is not. ignoreTunnelConnectionChosen fails at that
    // second step alone, ignoreSyn at both.
    const Case cases[] = {
        {Action::proceedWithConnection, true, true, true},
        {Action::sendBadSynAck, true, false, false},
        {Action::ignoreTunnelConnectionChosen, true, true, false},
        {Action::ignoreSyn, false, false, false},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(toString(testCase.action).toStdString());
        // A new server for each case, because a rendezvous gives the server's UDP socket to UDT.
        // It ends with the iteration, and so does the handler that refers to testCase.
        auto server = listeningServer();
        server->setConnectionAckResponseHandler([&](api::ResultCode) { return testCase.action; });

        const ConnectingPeer::Result result = connectTo(*server);
        EXPECT_EQ(api::ResultCode::ok, result.connectResultCode);
        // True even for ignoreSyn: the actions differ in what is answered over the UDT connection,
        // not in whether it comes about.
        EXPECT_TRUE(result.udtConnected);
        EXPECT_EQ(testCase.synAnswered, static_cast<bool>(result.synSessionId));
        if (testCase.synAnswered)
        {
            // connectTo() passes no session id, so the expected one is taken from the ack the
            // mediator recorded last. The cases run one after another, so that ack belongs to this
            // case.
            const QByteArray expected = testCase.synCorrect
                ? m_mediator.acks().back().request.connectSessionId
                : QByteArray(MediaServerEmulator::kBadSynAckSessionId);
            EXPECT_EQ(expected, *result.synSessionId);
        }
        EXPECT_EQ(testCase.tunnelConnectionChosenAnswered, result.tunnelConnectionChosenAnswered);
        // Expected to be ok in all four cases, so it tells nothing about the SYN or tunnel answers
        // checked above.
        EXPECT_EQ(api::ResultCode::ok, result.connectionResultCode);
    }
}

TEST_F(MediaServerEmulatorTest, module_information_reports_the_ids)
{
    auto server = startServer(m_system);
    vela_http::HttpClient client;
    const QUrl url(QStringLiteral("http://%1/api/moduleInformation").arg(server->endpoint().toString()));

    auto answer = client.get(url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->statusCode);
    auto result = KwJsonRestResult::fromJson(answer->body);
    ASSERT_TRUE(result);
    EXPECT_EQ(0, result->error);
    auto information = KwModuleInformation::fromJson(result->reply);
    ASSERT_TRUE(information);
    EXPECT_EQ(vela::utils::KwUuid::fromString(server->serverId()), information->id);
    EXPECT_EQ(QString(kSystemId), information->cloudSystemId);

    // Without an id the request still gets HTTP status 200; the refusal is in the JSON body, as
    // error 3 with a text. A client must therefore look at `error` and not at the status alone.
    server->setServerIdForModuleInformation(boost::none);
    answer = client.get(url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->statusCode);
    result = KwJsonRestResult::fromJson(answer->body);
    ASSERT_TRUE(result);
    EXPECT_EQ(3, result->error);
    EXPECT_EQ(QString("I am not a server"), result->errorString);
}


TEST_F(MediaServerEmulatorTest, ping_reports_the_server_id_as_module_guid)
{
    auto server = startServer(m_system);
    vela_http::HttpClient client;
    const QUrl url(QStringLiteral("http://%1/api/ping").arg(server->endpoint().toString()));

    auto answer = client.get(url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->statusCode);
    auto result = KwJsonRestResult::fromJson(answer->body);
    ASSERT_TRUE(result);
    EXPECT_EQ(0, result->error);
    auto reply = KwPingReply::fromJson(result->reply);
    ASSERT_TRUE(reply);
    // Compares text, so the generated server id must already be in the form that
    // toSimpleByteArray() writes.
    EXPECT_EQ(server->serverId(), reply->moduleGuid.toSimpleByteArray());
    // Here the system id is a parsed UUID, whereas the module information gives it as a string.
    EXPECT_EQ(vela::utils::KwUuid::fromString(QByteArray(kSystemId)), reply->localSystemId);

    // Without a server id, or with one that is no uuid, the emulator is not a server.
    const boost::optional<QByteArray> notServerIds[] = {boost::none, QByteArray("server-1")};
    // Both values must give the same refusal, and the one running server can be used for both
    // because the id is looked up anew for each request.
    for (const auto& serverId: notServerIds)
    {
        SCOPED_TRACE(serverId ? serverId->toStdString() : std::string("none"));
        server->setServerIdForModuleInformation(serverId);
        answer = client.get(url);
        ASSERT_TRUE(answer);
        EXPECT_EQ(200, answer->statusCode);
        result = KwJsonRestResult::fromJson(answer->body);
        ASSERT_TRUE(result);
        EXPECT_EQ(3, result->error);
        EXPECT_EQ(QString("I am not a server"), result->errorString);
        // The refusal must not carry anything that could be read as a ping reply.
        EXPECT_FALSE(KwPingReply::fromJson(result->reply));
    }
}

} // namespace vela::hpm::test
