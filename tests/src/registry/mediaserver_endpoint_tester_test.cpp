#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/stun/extension/public_endpoint_list.h"
#include "src/local_cloud_data_provider.h"
#include "src/mediaserver_endpoint_tester.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/src/registry/ping_http_server.h"
#include "tests/src/registry/registry_test_support.h"
#include "tests/support/bound_socket.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

using vela::stun::extension::attrs::PublicEndpointList;

vela::stun::Message pingRequest(
    const std::vector<SocketAddress>* endpoints, const QByteArray& serverId = "srv", const QByteArray& key = {})
{
    auto message = serverRequest(api::MethodType::ping, "sys", serverId);
    if (endpoints)
        message.newAttribute<PublicEndpointList>(*endpoints);
    if (!key.isEmpty())
        message.insertIntegrity("sys", key);
    return overTheWire(message);
}

std::vector<SocketAddress> endpointsOf(const vela::stun::Message& response)
{
    const auto list = response.getAttribute<PublicEndpointList>();
    return list ? list->get() : std::vector<SocketAddress>{};
}

/** Endpoint checks completed by the test, in the order it chooses. */
class ManualEndpointTester: public MediaserverEndpointTesterBase
{
public:
    using MediaserverEndpointTesterBase::MediaserverEndpointTesterBase;

    void pingServer(
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        std::function<void(SocketAddress, bool)> onPinged) override
    {
        expectedIds.push_back(expectedId);
        checks.push_back({endpoint, std::move(onPinged)});
    }

    struct Check
    {
        SocketAddress endpoint;
        std::function<void(SocketAddress, bool)> onPinged;
    };
    std::vector<Check> checks;
    std::vector<QByteArray> expectedIds;
};

/** A listening socket that never accepts: connections succeed and no answer ever comes. */
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 16);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = SocketAddress(HostAddress::localhost, ntohs(address.sin_port));
    }
    ~SilentListener() { ::close(m_fd); }

    const SocketAddress& address() const { return m_address; }

private:
    int m_fd = -1; //< the listening socket
    SocketAddress m_address; //< where it listens
};

} // namespace

//-------------------------------------------------------------------------------------------------
// The STUN side.

TEST(MediaserverEndpointTesterBase, refuses_requests_without_identity_or_endpoint_list)
{
    LocalCloudDataProvider cloud;
    cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(&cloud, &dispatcher);
    auto connection = FakeServerConnection::tcp();
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1")};

    tester.ping(connection, pingRequest(nullptr, "srv", "key"));
    auto response = connection->lastSent();
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, response.header.messageClass);
    EXPECT_EQ(4, resultCodeOf(response));
    EXPECT_EQ(400, errorCodeOf(response));
    EXPECT_EQ(QByteArray("Attribute PublicEndpointList is required"), reasonOf(response));

    tester.ping(connection, pingRequest(&endpoints, "srv", "wrong"));
    response = connection->lastSent();
    EXPECT_EQ(3, resultCodeOf(response));
    EXPECT_EQ(QByteArray("Wrong message integrity"), reasonOf(response));
    EXPECT_TRUE(tester.checks.empty()) << "no check starts for a refused request";

    // The ping processor is registered for method 0x50.
    EXPECT_FALSE(dispatcher.registerRequestProcessor(0x50, nullptr));
}

TEST(MediaserverEndpointTesterBase, answers_with_the_endpoints_that_answered_in_completion_order)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher);
    auto connection = FakeServerConnection::tcp();
    const std::vector<SocketAddress> endpoints{
        SocketAddress("192.0.2.1:1"), SocketAddress("192.0.2.2:2"), SocketAddress("192.0.2.3:3"),
        SocketAddress("192.0.2.1:1")};
    const auto request = pingRequest(&endpoints);
    tester.ping(connection, request);

    ASSERT_EQ(4U, tester.checks.size()) << "the same endpoint twice is checked twice";
    EXPECT_EQ(std::vector<QByteArray>(4, "srv"), tester.expectedIds);
    tester.checks[2].onPinged(tester.checks[2].endpoint, true);
    tester.checks[1].onPinged(tester.checks[1].endpoint, false);
    tester.checks[3].onPinged(tester.checks[3].endpoint, true);
    EXPECT_EQ(0U, connection->sentCount()) << "answered only when the last check completes";
    tester.checks[0].onPinged(tester.checks[0].endpoint, true);

    ASSERT_EQ(1U, connection->sentCount());
    const auto response = overTheWire(connection->lastSent());
    EXPECT_EQ(vela::stun::MessageClass::successResponse, response.header.messageClass);
    EXPECT_EQ(0x50, response.header.method);
    EXPECT_EQ(request.header.transactionId, response.header.transactionId);
    EXPECT_EQ(1U, response.attributeCount()) << "no ResultCode in a ping answer";
    EXPECT_EQ((std::vector<SocketAddress>{endpoints[2], endpoints[3], endpoints[0]}), endpointsOf(response));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Peer sys.srv succesfully pinged { 192.0.2.3:3, 192.0.2.1:1, 192.0.2.1:1 }")));
}

TEST(MediaserverEndpointTesterBase, nothing_answered_and_empty_list)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher);
    auto connection = FakeServerConnection::tcp();

    const std::vector<SocketAddress> one{SocketAddress("192.0.2.1:1")};
    tester.ping(connection, pingRequest(&one));
    tester.checks[0].onPinged(tester.checks[0].endpoint, false);
    ASSERT_EQ(1U, connection->sentCount());
    EXPECT_TRUE(endpointsOf(connection->lastSent()).empty());
    EXPECT_TRUE(connection->lastSent().hasAttribute(PublicEndpointList::kType));
    EXPECT_TRUE(log.contains(QStringLiteral("Peer sys.srv succesfully pinged none")));

    // An empty list is answered at once, with an empty list.
    const std::vector<SocketAddress> none;
    tester.ping(connection, pingRequest(&none));
    EXPECT_EQ(1U, tester.checks.size());
    ASSERT_EQ(2U, connection->sentCount());
    const auto response = overTheWire(connection->lastSent());
    EXPECT_EQ(vela::stun::MessageClass::successResponse, response.header.messageClass);
    EXPECT_TRUE(response.hasAttribute(PublicEndpointList::kType));
    EXPECT_TRUE(endpointsOf(response).empty());
}

TEST(MediaserverEndpointTesterBase, requester_gone_before_the_last_check_gets_nothing)
{
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher);
    auto connection = FakeServerConnection::tcp();
    std::weak_ptr<FakeServerConnection> weakConnection = connection;
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1"), SocketAddress("192.0.2.2:2")};
    tester.ping(connection, pingRequest(&endpoints));
    connection.reset();
    EXPECT_TRUE(weakConnection.expired()) << "the checks hold the requester's connection weakly";

    tester.checks[0].onPinged(tester.checks[0].endpoint, true);
    tester.checks[1].onPinged(tester.checks[1].endpoint, true); // no response, no failure
}

//-------------------------------------------------------------------------------------------------
// Checks over HTTP.

TEST(MediaserverEndpointTester, checks_the_server_id_in_the_ping_reply)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    const KwUuid serverGuid = KwUuid::createUuid();
    const KwUuid otherGuid = KwUuid::createUuid();
    PingHttpServer rightServer(serverGuid);
    PingHttpServer otherServer(otherGuid);
    PingHttpServer notJson(QByteArray("not json"));
    PingHttpServer notAPingReply(KwJsonRestResult(QJsonValue(QStringLiteral("hello"))).toJsonText());
    // Held for the whole test: connections to it are refused.
    const vela::test::BoundSocket refusing(SOCK_STREAM, vela::test::BoundSocket::Listening::no);
    ASSERT_TRUE(refusing.bound());
    const SocketAddress nobody(HostAddress::localhost, refusing.port());

    vela::stun::MessageDispatcher dispatcher;
    MediaserverEndpointTester tester(nullptr, &dispatcher);
    auto connection = FakeServerConnection::tcp();
    const std::vector<SocketAddress> endpoints{
        otherServer.address(), rightServer.address(), nobody, notJson.address(), notAPingReply.address(),
        rightServer.address()};
    tester.ping(connection, pingRequest(&endpoints, serverGuid.toSimpleByteArray()));

    ASSERT_TRUE(connection->waitForSent(1));
    EXPECT_EQ((std::vector<SocketAddress>{rightServer.address(), rightServer.address()}),
        endpointsOf(overTheWire(connection->lastSent())));

    EXPECT_TRUE(log.contains(QStringLiteral("Response from %1 has error: moduleGuid '%2' doesnt match expectedId '%3'")
        .arg(otherServer.address().toString(), otherGuid.toString(), serverGuid.toSimpleString())));
    EXPECT_TRUE(log.contains(QStringLiteral("Response from %1 has failed").arg(nobody.toString())));
    EXPECT_TRUE(log.contains(QStringLiteral("Response from %1 has error: bad REST result: not json")
        .arg(notJson.address().toString())));
    EXPECT_TRUE(log.contains(QStringLiteral("Response from %1 has error: bad REST reply: hello")
        .arg(notAPingReply.address().toString())));
    EXPECT_TRUE(log.contains(QStringLiteral("Peer sys.%1 succesfully pinged { %2, %2 }")
        .arg(serverGuid.toSimpleString(), rightServer.address().toString())));
}

TEST(MediaserverEndpointTester, braced_server_id_never_matches)
{
    const KwUuid serverGuid = KwUuid::createUuid();
    PingHttpServer server(serverGuid);
    vela::stun::MessageDispatcher dispatcher;
    MediaserverEndpointTester tester(nullptr, &dispatcher);

    std::promise<bool> outcome;
    tester.pingServer(server.address(), serverGuid.toByteArray(),
        [&](SocketAddress, bool succeeded) { outcome.set_value(succeeded); });
    auto future = outcome.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(future.get());
}

TEST(MediaserverEndpointTester, destruction_stops_checks_in_flight)
{
    SilentListener silent;
    std::atomic<int> completions{0};
    {
        vela::stun::MessageDispatcher dispatcher;
        MediaserverEndpointTester tester(nullptr, &dispatcher);
        for (int i = 0; i < 3; ++i)
            tester.pingServer(silent.address(), "srv", [&](SocketAddress, bool) { ++completions; });
    }
    // pleaseStopSync() has returned for every client: no completion can run any more.
    EXPECT_EQ(0, completions.load());
}

} // namespace vela::hpm::test
