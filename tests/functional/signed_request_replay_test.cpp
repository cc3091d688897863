// Replays of signed server requests and malformed endpoint lists, against a whole mediator with
// cloud systems, over loopback sockets.

#include <gtest/gtest.h>

#include "platform/hpm/api/attribute_types.h"
#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "src/test_support/mediator_functional_test.h"
#include "tests/functional/stun_test_peers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

using vela::stun::Message;
using vela::stun::MessageClass;

// An answer without an ErrorCode attribute gives an empty text, so comparing it with an expected
// reason fails the test instead of dereferencing null.
QByteArray reasonOf(const Message& message)
{
    const auto* error = message.getAttribute<vela::stun::attrs::ErrorCode>();
    return error ? error->getString() : QByteArray();
}

// The two pointer states of `endpoints` differ: nullptr leaves PublicEndpointList out, while a
// pointer to an empty vector adds the attribute with no entries, as the ping test does. The caller
// keeps the vector alive for the duration of the call.
Message signedServerRequest(
    api::MethodType method, const AbstractCloudDataProvider::System& system, const QByteArray& serverId,
    const std::vector<SocketAddress>* endpoints = nullptr)
{
    Message message(vela::stun::Header(MessageClass::request, api::toInt(method)));
    message.newAttribute<vela::stun::extension::attrs::SystemId>(system.id);
    message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    if (endpoints)
        message.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(*endpoints);
    // The integrity attribute goes in last because it covers what precedes it; an attribute added
    // later would not be protected by the system's key.
    message.insertIntegrity(system.id, system.authKey);
    return message;
}

Message signedListen(const AbstractCloudDataProvider::System& system, const QByteArray& serverId)
{
    // The message is complete before it is signed, for the same reason as in
    // signedServerRequest().
    Message message = api::ListenRequest(system.id, serverId).toMessage();
    message.insertIntegrity(system.id, system.authKey);
    return message;
}

// Each test gets its own mediator and one system whose id and key sign the test's requests.
class SignedRequests: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_system = m_mediator.addRandomSystem();
        // A fatal failure in SetUp() keeps the test body from running against a mediator that did
        // not start.
        ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    }

    /** The connection endpoint of `serverId` in the report; empty when it is not there. */
    QString reportedConnection(const QByteArray& serverId) const
    {
        // The status is checked with EXPECT because ASSERT needs a function returning void. After
        // a wrong status the lookup goes on in whatever report came back, first by system id, then
        // by server id.
        const auto [status, peers] = m_mediator.getListeningPeers();
        EXPECT_EQ(200, status);
        const auto system = peers.systems.find(m_system.id);
        if (system == peers.systems.end())
            return {};
        const auto server = system->second.find(serverId);
        return server == system->second.end() ? QString() : server->second.connectionEndpoint;
    }

    MediatorFunctionalTest m_mediator{MediatorFunctionalTest::useTestCloudDataProvider};
    AbstractCloudDataProvider::System m_system;
};

} // namespace

// Sends each request three times: twice from the owner's connection and once from a second one.
// What tells the cases apart is the connection, since content, signature and transaction id are
// the same in all three.
TEST_F(SignedRequests, replay_from_another_connection_is_refused_and_retransmission_is_answered)
{
    vela::test::LogCapture log;
    TcpStunPeer owner;
    ASSERT_TRUE(owner.connect(m_mediator.stunEndpoint()));
    TcpStunPeer attacker;
    ASSERT_TRUE(attacker.connect(m_mediator.stunEndpoint()));

    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:7001")};
    // The requests are built once, here. Building them again inside the loop would make separate
    // requests, not repeats of one transaction.
    const struct
    {
        const char* name;
        Message request;
    } cases[] = {
        {"bind", signedServerRequest(api::MethodType::bind, m_system, "srv", &endpoints)},
        {"listen", signedListen(m_system, "srv")},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        const auto first = owner.request(c.request);
        ASSERT_TRUE(first);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*first));

        // The same transaction on the same connection: a retransmission, answered as before.
        const auto again = owner.request(c.request);
        // ASSERT stops before the optional is dereferenced; a time-out leaves it empty.
        ASSERT_TRUE(again);
        EXPECT_EQ(MessageClass::successResponse, again->header.messageClass);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*again));

        // The same bytes from another connection, by someone without the key.
        const auto replayed = attacker.request(c.request);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(MessageClass::errorResponse, replayed->header.messageClass);
        // The refusal carries the id of the replayed request, which is also how
        // TcpStunPeer::request() finds it among the answers.
        EXPECT_EQ(c.request.header.transactionId, replayed->header.transactionId);
        EXPECT_EQ(api::ResultCode::notAuthorized, resultCodeOf(*replayed));
        EXPECT_EQ(QByteArray("Replayed request"), reasonOf(*replayed));
        // The numeric arg() fills %1 with the method number; the four strings then fill %2 to %5:
        // the second connection's address, the system id, the transaction id in hex and the
        // owner's address.
        EXPECT_TRUE(log.waitFor(QStringLiteral("Refusing request %1 from %2 (%3.srv): transaction %4 came from %5 already")
            .arg(c.request.header.method).arg(attacker.localAddress().toString(), QString::fromUtf8(m_system.id),
                QString::fromLatin1(c.request.header.transactionId.toHex()), owner.localAddress().toString())));
    }
    // Both replays have been sent by now, so a bind or listen that had taken effect from the
    // second connection would show its address here.
    EXPECT_EQ(owner.localAddress().toString(), reportedConnection("srv"))
        << "the replays did not move the server's entry";

    // A request of its own from the other connection, signed with the key, is accepted.
    const auto fresh = attacker.request(signedServerRequest(api::MethodType::bind, m_system, "srv", &endpoints));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*fresh));
    // The entry follows the newest accepted bind. This also shows that the earlier refusals were
    // about the repeated transaction, not about the second connection as such.
    EXPECT_EQ(attacker.localAddress().toString(), reportedConnection("srv"));

    // A replay of another identity's request is not confused with this one's.
    const auto otherServer = owner.request(signedServerRequest(api::MethodType::bind, m_system, "srv2", &endpoints));
    // The owner binds a second server id, so the transactions remembered for "srv" must not stand
    // in the way of "srv2".
    ASSERT_TRUE(otherServer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*otherServer));
}

TEST_F(SignedRequests, over_udp_the_source_address_tells_retransmission_from_replay)
{
    UdpStunClient sender;
    UdpStunClient other;
    ASSERT_TRUE(sender.isOpen());
    ASSERT_TRUE(other.isOpen());
    const std::vector<SocketAddress> none;
    const Message ping = signedServerRequest(api::MethodType::ping, m_system, "srv", &none);

    // Round 0 is the original ping and round 1 its retransmission; both must succeed.
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const auto answer = sender.request(m_mediator.stunEndpoint(), ping);
        ASSERT_TRUE(answer);
        EXPECT_EQ(MessageClass::successResponse, answer->header.messageClass);
    }

    const auto replayed = other.request(m_mediator.stunEndpoint(), ping);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(MessageClass::errorResponse, replayed->header.messageClass);
    EXPECT_EQ(api::ResultCode::notAuthorized, resultCodeOf(*replayed));
    EXPECT_EQ(QByteArray("Replayed request"), reasonOf(*replayed));
}

// Registers a listening server, sends four connects with broken endpoint lists, then a good one.
// The server's indication queue shows which of them got through.
TEST_F(SignedRequests, connect_with_a_malformed_udp_endpoint_is_refused_and_the_server_hears_nothing)
{
    vela::test::LogCapture log;
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(m_mediator.stunEndpoint()));
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:7001")};
    const auto bound = server.request(signedServerRequest(api::MethodType::bind, m_system, "srv", &endpoints));
    ASSERT_TRUE(bound);
    // Fatal checks, because without a registered, listening server the refusals below could have
    // another cause.
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*bound));
    const auto listened = server.request(signedListen(m_system, "srv"));
    ASSERT_TRUE(listened);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*listened));

    api::ConnectRequest connect;
    connect.destinationHostName = "srv." + m_system.id;
    connect.originatingPeerId = "client-1";
    connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
    UdpStunClient client;
    // In order: text that is no address, a usable first entry followed by a bad one, a port above
    // 65535, and an IPv6 address without a port. The second shows that one bad entry spoils the
    // whole list.
    const QByteArray badLists[] = {"not an endpoint", "192.0.2.5:0,not an endpoint", "127.0.0.1:99999", "2001:db8::1"};
    int session = 0;
    for (const QByteArray& bad: badLists)
    {
        SCOPED_TRACE(bad.toStdString());
        connect.connectSessionId = "bad-" + QByteArray::number(++session);
        Message request = connect.toMessage();
        // The typed list cannot hold broken text, so the attribute made by toMessage() is removed
        // and raw bytes are put under the same attribute number.
        request.eraseAttribute(api::udpEndpointListAttribute);
        request.newAttribute<vela::stun::attrs::Unknown>(api::udpEndpointListAttribute, bad);
        const auto answer = client.request(m_mediator.stunEndpoint(), request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(MessageClass::errorResponse, answer->header.messageClass);
        EXPECT_EQ(api::ResultCode::badRequest, resultCodeOf(*answer));
        EXPECT_EQ(QByteArray("Attribute UdpEndpointList is malformed"), reasonOf(*answer));
    }

    // A good connect afterwards reaches the server, with port 0 filled in: the server had
    // heard nothing of the refused ones before it.
    connect.connectSessionId = "good";
    connect.udpEndpointList = {SocketAddress("10.0.0.5:0")};
    // The message is sent without waiting for its answer; the test looks at what the server
    // receives.
    ASSERT_TRUE(client.send(m_mediator.stunEndpoint(), connect.toMessage()));
    const auto indication = server.waitIndication();
    ASSERT_TRUE(indication);
    api::ConnectionRequestedEvent event;
    ASSERT_TRUE(event.parse(*indication)) << event.errorText().toStdString();
    // Indications are queued in order of arrival, so a forwarded bad connect would come out first,
    // with a session id such as "bad-1".
    EXPECT_EQ(QByteArray("good"), event.connectSessionId);
    EXPECT_EQ((std::vector<SocketAddress>{client.localAddress(),
        SocketAddress(HostAddress("10.0.0.5"), client.localAddress().port())}), event.udpEndpointList);
    // Nothing may be queued behind the good connect either.
    EXPECT_EQ(0u, server.pendingIndications());
}

} // namespace vela::hpm::test
