/*
 * Tests the handling of STUN ping requests, in which a server names endpoints and learns which of
 * them can be reached. ping() checks identity and list, starts one check per endpoint through the
 * virtual pingServer(), and answers on the requester's connection once the last check reports.
 * Many tests use ManualEndpointTester, which stores the callbacks so that the test decides outcome
 * and order; others check real HTTP servers on the local host. Further tests cover the limits on
 * list length, running and waiting checks, and the memory that refuses replayed signed requests.
 */
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/hpm/api/attribute_types.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "src/registry/mediaserver_endpoint_tester.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/src/registry/ping_http_server.h"
#include "tests/src/registry/registry_test_support.h"
#include "tests/support/bound_socket.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

using vela::stun::extension::attrs::PublicEndpointList;

// Null `endpoints` leaves the attribute out, while an empty vector writes an empty one; the tester
// refuses the first and answers the second. An empty `key` leaves the request unsigned.
vela::stun::Message pingRequest(
    const std::vector<SocketAddress>* endpoints, const QByteArray& serverId = "srv", const QByteArray& key = {})
{
    auto message = serverRequest(api::MethodType::ping, "sys", serverId);
    if (endpoints)
        message.newAttribute<PublicEndpointList>(*endpoints);
    // The signature goes in last: STUN message integrity covers the attributes that stand before
    // it, so a list added afterwards would not be covered.
    if (!key.isEmpty())
        message.insertIntegrity("sys", key);
    return overTheWire(message);
}

/** `count` distinct endpoints of the documentation range 192.0.2.0/24. */
std::vector<SocketAddress> someEndpoints(int count, int firstPort = 1)
{
    // All endpoints share one address and differ by port: count 3 with firstPort 100 gives ports
    // 100, 101 and 102. The cast would wrap above 65535, so callers have to stay below that.
    std::vector<SocketAddress> endpoints;
    for (int i = 0; i < count; ++i)
        endpoints.emplace_back(HostAddress("192.0.2.1"), static_cast<std::uint16_t>(firstPort + i));
    return endpoints;
}

// A maxWaitingChecks of 0 leaves the bound to the tester, which derives it from the endpoints per
// ping; a test below checks that with 32.
MediaserverEndpointTesterBase::Limits limits(
    std::size_t maxEndpointsPerPing, std::size_t maxConcurrentChecks, std::size_t maxWaitingChecks = 0)
{
    MediaserverEndpointTesterBase::Limits result;
    result.maxEndpointsPerPing = maxEndpointsPerPing;
    result.maxConcurrentChecks = maxConcurrentChecks;
    result.maxWaitingChecks = maxWaitingChecks;
    return result;
}

// A missing attribute and an empty list both come back as an empty vector, so tests that care
// about the difference also call hasAttribute().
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
    using RequestProcessor::replayedRequestCount;
    using RequestProcessor::replayMemoryEntryCount;
    using RequestProcessor::replayMemoryIdentityCount;

    // Starts nothing and returns at once. Entries are appended and never removed, so an index
    // names the same check for the whole test, and a check counts as running until the test calls
    // its onPinged.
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
    // The address is zeroed first, so port 0 asks the system for a free port, and getsockname()
    // reads back which one was given. The kernel completes connections into the backlog of 16
    // without accept(), so a client connects and then waits.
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
    // With a provider given, requests are checked against this key; the testers below that get a
    // null provider accept unsigned pings.
    cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(&cloud, &dispatcher);
    auto connection = FakeServerConnection::tcp();
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1")};

    // Signed with the right key, so the identity check passes and only the missing list is left to
    // refuse.
    tester.ping(connection, pingRequest(nullptr, "srv", "key"));
    auto response = connection->lastSent();
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, response.header.messageClass);
    EXPECT_EQ(4, resultCodeOf(response));
    EXPECT_EQ(400, errorCodeOf(response));
    EXPECT_EQ(QByteArray("Attribute PublicEndpointList is required"), reasonOf(response));

    // Here the list is good and the signature is not: result code 3 instead of 4 tells the two
    // refusals apart.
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
    // The completion order is 2, 1, 3, 0, with 1 failing, so the answer must list 2, 3, 0. The
    // first check is held back to the end: an answer in request order would read 0, 2, 3.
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
    // A failed check still counts as completed, so the answer goes out, with an empty list rather
    // than an error.
    tester.checks[0].onPinged(tester.checks[0].endpoint, false);
    ASSERT_EQ(1U, connection->sentCount());
    EXPECT_TRUE(endpointsOf(connection->lastSent()).empty());
    EXPECT_TRUE(connection->lastSent().hasAttribute(PublicEndpointList::kType));
    EXPECT_TRUE(log.contains(QStringLiteral("Peer sys.srv succesfully pinged none")));

    // An empty list is answered at once, with an empty list.
    const std::vector<SocketAddress> none;
    tester.ping(connection, pingRequest(&none));
    // Still the one check of the first ping: the empty list has started none, and with no
    // completion to wait for, ping() has to answer by itself.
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
    // Dropped while both checks are open. A TCP requester that is gone gets no answer, unlike the
    // UDP sender in the next test.
    connection.reset();
    EXPECT_TRUE(weakConnection.expired()) << "the checks hold the requester's connection weakly";

    tester.checks[0].onPinged(tester.checks[0].endpoint, true);
    tester.checks[1].onPinged(tester.checks[1].endpoint, true); // no response, no failure
}

TEST(MediaserverEndpointTesterBase, ping_over_udp_is_answered_though_nothing_else_holds_its_request)
{
    // Over UDP the request's connection object is the only trace of the sender: the checks keep it.
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher);
    auto connection = FakeServerConnection::udp();
    // Watches the connection without owning it. After the reset below the pending checks are its
    // holder; if they kept it weakly, as they do over TCP, it would be gone before the answer.
    FakeServerConnection* const raw = connection.get();
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1"), SocketAddress("192.0.2.2:2")};
    tester.ping(connection, pingRequest(&endpoints));
    connection.reset();

    tester.checks[0].onPinged(tester.checks[0].endpoint, true);
    ASSERT_EQ(0U, raw->sentCount());
    tester.checks[1].onPinged(tester.checks[1].endpoint, false);
    ASSERT_EQ(1U, raw->sentCount());
    const auto response = overTheWire(raw->lastSent());
    EXPECT_EQ(vela::stun::MessageClass::successResponse, response.header.messageClass);
    EXPECT_EQ(std::vector<SocketAddress>{endpoints[0]}, endpointsOf(response));
}

//-------------------------------------------------------------------------------------------------
// Checks over HTTP.

TEST(MediaserverEndpointTester, checks_the_server_id_in_the_ping_reply)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    // Two different ids: a server that answers properly but under another id must not count as
    // reached.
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
    // One endpoint for each kind of failure: wrong id, refused connection, a body that is not
    // JSON, and JSON that is no ping reply. The right server is listed twice, so the expected
    // answer is the same whichever of its checks ends first.
    const std::vector<SocketAddress> endpoints{
        otherServer.address(), rightServer.address(), nobody, notJson.address(), notAPingReply.address(),
        rightServer.address()};
    tester.ping(connection, pingRequest(&endpoints, serverGuid.toSimpleByteArray()));

    // The HTTP checks complete asynchronously, so the test waits for the answer before it reads
    // anything, the log included.
    ASSERT_TRUE(connection->waitForSent(1));
    EXPECT_EQ((std::vector<SocketAddress>{rightServer.address(), rightServer.address()}),
        endpointsOf(overTheWire(connection->lastSent())));

    // The received id is logged with braces, as toString() writes it, and the expected one
    // without, as the request carried it.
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
    // toByteArray() writes the id in braces, toSimpleByteArray() without them. The braced form
    // must fail even against the server that has this very id.
    tester.pingServer(server.address(), serverGuid.toByteArray(),
        [&](SocketAddress, bool succeeded) { outcome.set_value(succeeded); });
    auto future = outcome.get_future();
    // The promise carries the outcome across threads, and the bounded wait turns a check that
    // never completes into a failure instead of a hang.
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(future.get());
}

TEST(MediaserverEndpointTester, destruction_stops_checks_in_flight)
{
    // Declared outside the block, like the counter, so that both outlive the tester: the
    // connections stay unanswered until its destruction, and the callback's reference to
    // `completions` stays valid.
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

//-------------------------------------------------------------------------------------------------
// Limits.

TEST(MediaserverEndpointTesterBase, refuses_lists_longer_than_the_limit_or_malformed)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher, limits(3, 64));
    auto connection = FakeServerConnection::tcp();

    struct Case
    {
        const char* name;
        vela::stun::Message request;
        int expectedResultCode; //< 0: the checks start
        QByteArray expectedReason;
        std::size_t expectedChecks; //< checks started in all, after the request
    };
    const auto four = someEndpoints(4);
    const auto three = someEndpoints(3);
    // Writes the list as raw text through an Unknown attribute of the same type, so the tester can
    // be given text that a vector of parsed endpoints could not produce.
    auto withList = [](const QByteArray& text)
    {
        auto message = serverRequest(api::MethodType::ping, "sys", "srv");
        message.newAttribute<vela::stun::attrs::Unknown>(api::publicEndpointListAttribute, text);
        return overTheWire(message);
    };
    // 3799 repeats plus one make 3800 entries. The refused cases stand before the accepted one
    // because expectedChecks is cumulative: it stays 0 until the last case adds 3.
    const std::vector<Case> cases{
        {"over the limit", pingRequest(&four), 4,
            "Too many endpoints: 4 listed, at most 3 are checked per ping", 0},
        {"far over the limit", withList(QByteArray("192.0.2.1:1,").repeated(3799) + "192.0.2.1:1"), 4,
            "Too many endpoints: 3800 listed, at most 3 are checked per ping", 0},
        {"not an endpoint", withList("192.0.2.1:1,not an endpoint"), 4,
            "Attribute PublicEndpointList is malformed", 0},
        {"port 0", withList("192.0.2.1:0"), 4, "Attribute PublicEndpointList is malformed", 0},
        {"at the limit", pingRequest(&three), 0, {}, 3},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t sentBefore = connection->sentCount();
        tester.ping(connection, c.request);
        EXPECT_EQ(c.expectedChecks, tester.checks.size());
        // An accepted ping is answered only when its checks complete, and nothing completes them
        // here, so there is no response to read.
        if (c.expectedResultCode == 0)
            continue;
        ASSERT_EQ(sentBefore + 1, connection->sentCount());
        const auto response = connection->lastSent();
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, response.header.messageClass);
        EXPECT_EQ(c.expectedResultCode, resultCodeOf(response));
        EXPECT_EQ(400, errorCodeOf(response));
        EXPECT_EQ(c.expectedReason, reasonOf(response));
    }
    // Only the two long lists count; the malformed ones are refused with the same result code 4
    // but do not raise this counter.
    EXPECT_EQ(2U, tester.pingsRefusedForTooManyEndpoints());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Refusing ping from 127.0.0.1:40000 (sys.srv): 3800 endpoints, at most 3 are checked")));
}

TEST(MediaserverEndpointTesterBase, checks_beyond_the_concurrency_limit_wait_in_arrival_order)
{
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher, limits(4, 2));
    auto first = FakeServerConnection::tcp("127.0.0.1:40001");
    auto second = FakeServerConnection::tcp("127.0.0.1:40002");
    const auto a = someEndpoints(3, 100);
    const auto b = someEndpoints(2, 200);
    // `a` takes ports 100 to 102 and `b` takes 200 and 201, so five checks compete for the two
    // slots that limits(4, 2) allows.
    tester.ping(first, pingRequest(&a));
    tester.ping(second, pingRequest(&b));

    // a[0] and a[1] run; a[2], b[0] and b[1] wait, which makes three delayed checks.
    ASSERT_EQ(2U, tester.checks.size());
    EXPECT_EQ(2U, tester.runningChecks());
    EXPECT_EQ(3U, tester.waitingChecks());
    EXPECT_EQ(3U, tester.checksDelayed());

    // Each completion hands its slot to the oldest waiting check: a[2], b[0], b[1].
    const std::vector<std::pair<std::size_t, SocketAddress>> order{
        {1, a[2]}, {0, b[0]}, {2, b[1]}};
    // The first number indexes tester.checks, which is in start order; the second is the endpoint
    // whose check must start next. Completing 1 (a[1]) starts a[2] as check 2, completing 0 (a[0])
    // starts b[0] as check 3, and completing 2 starts b[1] as check 4.
    for (const auto& [completed, expectedNext]: order)
    {
        const std::size_t before = tester.checks.size();
        tester.checks[completed].onPinged(tester.checks[completed].endpoint, true);
        ASSERT_EQ(before + 1, tester.checks.size());
        EXPECT_EQ(expectedNext, tester.checks.back().endpoint);
        EXPECT_EQ(2U, tester.runningChecks()) << "never more than the limit at once";
    }
    EXPECT_EQ(0U, tester.waitingChecks());
    ASSERT_EQ(1U, first->sentCount()) << "the first ping's three checks are done";
    EXPECT_EQ((std::vector<SocketAddress>{a[1], a[0], a[2]}), endpointsOf(overTheWire(first->lastSent())));

    // Checks 3 and 4 are b[0] and b[1]; b[0] fails, so only b[1] is reported.
    tester.checks[3].onPinged(tester.checks[3].endpoint, false);
    tester.checks[4].onPinged(tester.checks[4].endpoint, true);
    EXPECT_EQ(0U, tester.runningChecks());
    ASSERT_EQ(1U, second->sentCount());
    EXPECT_EQ((std::vector<SocketAddress>{b[1]}), endpointsOf(overTheWire(second->lastSent())));

    // With free slots nothing waits.
    tester.ping(first, pingRequest(&b));
    // Five checks from before plus two that start at once; the delayed counter keeps its old 3.
    EXPECT_EQ(7U, tester.checks.size());
    EXPECT_EQ(3U, tester.checksDelayed());
}

TEST(MediaserverEndpointTesterBase, full_waiting_queue_refuses_the_ping_and_closed_requesters_lose_their_turn)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    vela::stun::MessageDispatcher dispatcher;
    // Two endpoints per ping, one running check, at most three waiting.
    ManualEndpointTester tester(nullptr, &dispatcher, limits(2, 1, 3));
    EXPECT_EQ(3U, tester.limits().maxWaitingChecks);
    auto running = FakeServerConnection::tcp("127.0.0.1:40001");
    auto leaving = FakeServerConnection::tcp("127.0.0.1:40002");
    auto refused = FakeServerConnection::tcp("127.0.0.1:40003");
    auto staying = FakeServerConnection::tcp("127.0.0.1:40004");
    const auto two = someEndpoints(2, 100);
    const auto one = someEndpoints(1, 300);

    tester.ping(running, pingRequest(&two)); //< one runs, one waits
    tester.ping(leaving, pingRequest(&two)); //< three wait
    tester.ping(refused, pingRequest(&two)); //< five would wait
    // Taking this ping would make 3 + 2 = 5 waiting checks, so it is refused whole: none of its
    // endpoints is queued and the count stays 3.
    ASSERT_EQ(1U, refused->sentCount());
    const auto response = refused->lastSent();
    EXPECT_EQ(6, resultCodeOf(response));
    EXPECT_EQ(500, errorCodeOf(response));
    EXPECT_EQ(QByteArray("Too many endpoint checks waiting, try again later"), reasonOf(response));
    EXPECT_EQ(1U, tester.pingsRefusedForFullQueue());
    EXPECT_EQ(3U, tester.waitingChecks());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Refusing ping from 127.0.0.1:40003 (sys.srv): 3 endpoint checks already wait, at most 3")));

    // The default bound: pings × endpoints per ping.
    vela::stun::MessageDispatcher otherDispatcher;
    ManualEndpointTester defaults(nullptr, &otherDispatcher, limits(32, 64));
    EXPECT_EQ(EndpointCheckLimits::kWaitingPings * 32, defaults.limits().maxWaitingChecks);

    leaving.reset();
    tester.checks[0].onPinged(tester.checks[0].endpoint, true); //< two[1] of `running` starts
    ASSERT_EQ(2U, tester.checks.size());
    // Even with the two checks of `leaving` still counted, this one is the third and fits the
    // bound.
    tester.ping(staying, pingRequest(&one)); //< waits behind the closed requester's checks
    EXPECT_EQ(2U, tester.checks.size());
    // The freed slot passes over the two checks of `leaving` and goes to the one of `staying`,
    // which is why the dropped counter reads 2 and the queue is empty.
    tester.checks[1].onPinged(tester.checks[1].endpoint, true);
    ASSERT_EQ(3U, tester.checks.size()) << "the closed requester's checks are skipped";
    EXPECT_EQ(one[0], tester.checks[2].endpoint);
    EXPECT_EQ(2U, tester.checksDropped());
    EXPECT_EQ(0U, tester.waitingChecks());
    EXPECT_EQ(1U, running->sentCount());
    tester.checks[2].onPinged(tester.checks[2].endpoint, true);
    ASSERT_EQ(1U, staying->sentCount());
    EXPECT_EQ(one, endpointsOf(overTheWire(staying->lastSent())));
    EXPECT_EQ(0U, tester.runningChecks());
}

TEST(MediaserverEndpointTester, http_checks_never_exceed_the_concurrency_limit)
{
    /** Counts the HTTP checks in flight around the real ones. */
    class CountingTester: public MediaserverEndpointTester
    {
    public:
        using MediaserverEndpointTester::MediaserverEndpointTester;

        void pingServer(
            const SocketAddress& endpoint,
            const QByteArray& expectedId,
            std::function<void(SocketAddress, bool)> onPinged) override
        {
            const int now = ++inFlight;
            int seen = peak.load();
            // Raises `peak` to `now` unless another thread has stored something at least as high.
            // A failed exchange reloads `seen`, so the comparison is repeated with the current
            // peak.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            MediaserverEndpointTester::pingServer(endpoint, expectedId,
                [this, onPinged = std::move(onPinged)](SocketAddress endpoint, bool succeeded)
                {
                    // The order matters: onPinged frees the slot and may start the next waiting
                    // check, which comes back into pingServer(). Decrementing afterwards would
                    // count the finished check together with its successor and show 3 in flight at
                    // a limit of 2.
                    --inFlight;
                    onPinged(std::move(endpoint), succeeded);
                });
        }

        std::atomic<int> inFlight{0};
        std::atomic<int> peak{0};
    };

    const KwUuid serverGuid = KwUuid::createUuid();
    PingHttpServer server(serverGuid);
    vela::stun::MessageDispatcher dispatcher;
    CountingTester tester(nullptr, &dispatcher, limits(8, 2));
    std::vector<std::shared_ptr<FakeServerConnection>> connections;
    const std::vector<SocketAddress> endpoints(8, server.address());
    // Four pings of eight endpoints give 32 checks for two slots. All name the same server, so the
    // expected answer does not depend on completion order.
    for (int i = 0; i < 4; ++i)
    {
        connections.push_back(FakeServerConnection::tcp());
        tester.ping(connections.back(), pingRequest(&endpoints, serverGuid.toSimpleByteArray()));
    }

    for (const auto& connection: connections)
    {
        ASSERT_TRUE(connection->waitForSent(1));
        EXPECT_EQ(endpoints, endpointsOf(overTheWire(connection->lastSent())));
    }
    // Two is an upper bound, not a promise: quick checks might hardly overlap.
    EXPECT_LE(tester.peak.load(), 2);
    EXPECT_GE(tester.checksDelayed(), 6U) << "the first ping alone has six checks waiting";
}

//-------------------------------------------------------------------------------------------------
// The replay memory of signed requests (ping is one of them).

TEST(MediaserverEndpointTesterBase, replay_memory_keeps_its_bounds)
{
    struct Case
    {
        const char* name;
        ReplayMemoryLimits limits;
        /** Server ids of the signed pings sent first from `owner`, one transaction each. */
        std::vector<QByteArray> sent;
        /**
         * Indexes into `sent` replayed from another connection, in order, and whether each is
         * refused. One that is accepted is remembered as new in its turn.
         */
        std::vector<std::pair<std::size_t, bool>> replays;
        std::size_t expectedEntries;
        std::size_t expectedIdentities;
    };
    auto limitsOf = [](std::size_t idsPerIdentity, std::chrono::milliseconds keepFor, std::size_t maxEntries)
    {
        ReplayMemoryLimits limits;
        limits.idsPerIdentity = idsPerIdentity;
        limits.keepFor = keepFor;
        limits.maxEntries = maxEntries;
        return limits;
    };
    const std::chrono::hours longEnough(1);
    // In the second case two ids are kept, so 0 has gone before any replay. 1 and 2 must be
    // replayed first, because the accepted 0 is remembered anew and pushes out 1. In the fourth,
    // two entries in all leave only the two pings of "c"; replaying "a" and then "b" pushes both
    // out, so one entry each for "a" and "b" remains.
    const std::vector<Case> cases{
        {"every id remembered", limitsOf(8, longEnough, 64), {"srv", "srv", "srv"},
            {{0, true}, {1, true}, {2, true}}, 3, 1},
        {"per identity, the oldest go first", limitsOf(2, longEnough, 64), {"srv", "srv", "srv"},
            {{1, true}, {2, true}, {0, false}}, 2, 1},
        {"identities have their own ids", limitsOf(1, longEnough, 64), {"a", "b", "c"},
            {{0, true}, {1, true}, {2, true}}, 3, 3},
        {"in all, the oldest go first", limitsOf(8, longEnough, 2), {"a", "b", "c", "c"},
            {{2, true}, {3, true}, {0, false}, {1, false}}, 2, 2},
        {"nothing kept for 0 ms", limitsOf(8, std::chrono::milliseconds(0), 64), {"srv", "srv"},
            {{0, false}, {1, false}}, 1, 1},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        LocalCloudDataProvider cloud;
        cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
        vela::stun::MessageDispatcher dispatcher;
        ManualEndpointTester tester(&cloud, &dispatcher, limits(4, 64), c.limits);
        auto owner = FakeServerConnection::tcp("127.0.0.1:40001");
        auto other = FakeServerConnection::tcp("127.0.0.1:40002");
        // Empty lists are answered at once, so each ping gets its answer without a check to
        // complete.
        const std::vector<SocketAddress> none;

        std::vector<vela::stun::Message> requests;
        for (const QByteArray& serverId: c.sent)
        {
            // The message is kept so that it can be sent again unchanged, with the same
            // transaction id and signature.
            requests.push_back(pingRequest(&none, serverId, "key"));
            tester.ping(owner, requests.back());
            EXPECT_EQ(vela::stun::MessageClass::successResponse, owner->lastSent().header.messageClass);
        }

        std::uint64_t refused = 0;
        for (const auto& [index, expectRefused]: c.replays)
        {
            SCOPED_TRACE(index);
            tester.ping(other, requests[index]);
            const auto answer = other->lastSent();
            // lastSent() would also return an older answer, so the transaction id shows that this
            // one belongs to the request just replayed.
            EXPECT_EQ(requests[index].header.transactionId, answer.header.transactionId);
            if (expectRefused)
            {
                ++refused;
                EXPECT_EQ(3, resultCodeOf(answer));
                EXPECT_EQ(401, errorCodeOf(answer));
                EXPECT_EQ(QByteArray("Replayed request"), reasonOf(answer));
            }
            else
            {
                EXPECT_EQ(vela::stun::MessageClass::successResponse, answer.header.messageClass);
            }
        }
        EXPECT_EQ(refused, tester.replayedRequestCount());
        // For the 0 ms case the number of remembered ids is left unchecked, and its two expected
        // counts are not read.
        if (c.limits.keepFor.count() > 0)
        {
            EXPECT_EQ(c.expectedEntries, tester.replayMemoryEntryCount());
            EXPECT_EQ(c.expectedIdentities, tester.replayMemoryIdentityCount());
        }
    }
}

TEST(MediaserverEndpointTesterBase, unsigned_requests_are_not_remembered)
{
    vela::stun::MessageDispatcher dispatcher;
    ManualEndpointTester tester(nullptr, &dispatcher);
    auto owner = FakeServerConnection::tcp("127.0.0.1:40001");
    auto other = FakeServerConnection::tcp("127.0.0.1:40002");
    const std::vector<SocketAddress> none;
    // No key and no cloud provider: the same message may come from two connections, both are
    // answered, and nothing is stored for either.
    const auto request = pingRequest(&none);
    tester.ping(owner, request);
    tester.ping(other, request);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, other->lastSent().header.messageClass);
    EXPECT_EQ(0U, tester.replayMemoryEntryCount());
}

} // namespace vela::hpm::test
