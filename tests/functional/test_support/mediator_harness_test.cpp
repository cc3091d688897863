/*
 * Runs a whole mediator through its test harness, from kept ports and the report of listening
 * peers to complete sessions and their statistics rows. Settings and the replaced statistics
 * factory go in before the start, systems and servers after it. Servers come from the harness
 * already bound, so tests go straight to listen(). The mediator creates the statistics object
 * itself, through the factory, so the test learns of saves through state that all
 * SignallingDataObject instances share.
 */
#include <chrono>
#include <memory>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/client/make_sync_call.h"
#include "platform/utils/uuid.h"
#include "src/test_support/connecting_peer.h"
#include "src/statistics/dao/data_object_factory.h"
#include "src/statistics/dao/rdb/rdb_data_object.h"
#include "src/test_support/mediator_functional_test.h"
#include "tests/support/bound_socket.h"
#include "tests/functional/test_support/statistics_rows.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

using Action = MediaServerEmulator::ActionToTake;

/**
 * The SQL data object of the mediator, which also tells the test each time a record has been
 * saved (on the database thread), so that the test waits for the save itself.
 */
class SignallingDataObject: public stats::dao::AbstractDataObject
{
public:
    // The real save runs first and without the lock, so a waiting test is not blocked by the
    // database. A failed save wakes the waiter but is not counted, so the waiter goes back to
    // sleep and may end in its time-out.
    vela::utils::db::DBResult save(
        vela::utils::db::QueryContext* queryContext, stats::ConnectSession record) override
    {
        const auto result = m_target.save(queryContext, std::move(record));
        std::lock_guard<std::mutex> lock(mutex());
        if (result == vela::utils::db::DBResult::success)
            ++savedCount();
        condition().notify_all();
        return result;
    }

    // Passed straight on: reading has no effect on the count.
    vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* queryContext, std::deque<stats::ConnectSession>* records) override
    {
        return m_target.readAllRecords(queryContext, records);
    }

    // `count` is the total since the process began, not since the call, as nothing resets the
    // counter. Saves made before the call count too: with two already saved, waitForSaves(2)
    // returns true at once. False means that 20 seconds passed.
    static bool waitForSaves(int count)
    {
        std::unique_lock<std::mutex> lock(mutex());
        return condition().wait_for(lock, std::chrono::seconds(20), [count]() { return savedCount() >= count; });
    }

    // Function-local statics, because the test has no pointer to the object the mediator uses.
    // They need no definition outside the class, and their first use is thread-safe. savedCount()
    // may be touched only with this mutex held.
    static std::mutex& mutex() { static std::mutex value; return value; }
    static std::condition_variable& condition() { static std::condition_variable value; return value; }
    static int& savedCount() { static int value = 0; return value; }

private:
    stats::dao::rdb::DataObject m_target;
};

/** Installs SignallingDataObject for the life of the object. */
class SignallingDataObjectInstaller
{
public:
    // setFactoryFunc() returns the function it replaces, which is kept so that the destructor can
    // put it back and later tests get the usual data object.
    SignallingDataObjectInstaller():
        m_previous(stats::dao::DataObjectFactory::setFactoryFunc(
            []() -> std::unique_ptr<stats::dao::AbstractDataObject>
            {
                return std::make_unique<SignallingDataObject>();
            }))
    {
    }

    ~SignallingDataObjectInstaller()
    {
        stats::dao::DataObjectFactory::setFactoryFunc(std::move(m_previous));
    }

private:
    stats::dao::DataObjectFactory::FactoryFunc m_previous;
};

// Does not start the mediator: each test does so itself, which leaves room for addArg() or another
// data object factory before the start.
class MediatorHarness: public ::testing::Test
{
protected:
    ConnectingPeer::Result connectTo(const QByteArray& hostName)
    {
        ConnectingPeer peer(m_mediator.stunEndpoint());
        peer.setUdpRetransmissionTimeout(std::chrono::milliseconds(100));
        // Must stay well above the 300 ms ack wait of the ignored-indication test; otherwise the
        // peer could give up before the mediator's noReplyFromServer arrives.
        peer.setResponseTimeout(std::chrono::seconds(2));
        return peer.connect(hostName);
    }

    MediatorFunctionalTest m_mediator;
};

} // namespace

TEST_F(MediatorHarness, restart_keeps_the_ports_and_report_needs_a_listener)
{
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    // The start result can be asked for again while the mediator runs.
    EXPECT_TRUE(m_mediator.waitUntilStarted());
    EXPECT_TRUE(m_mediator.waitUntilStarted());
    const SocketAddress stun = m_mediator.stunEndpoint();
    const SocketAddress http = m_mediator.httpEndpoint();
    // A port other than 0 shows that these are the ports really in use, which makes the comparison
    // after the restart meaningful.
    EXPECT_NE(0, stun.port());
    EXPECT_NE(0, http.port());
    EXPECT_EQ(200, std::get<0>(m_mediator.getListeningPeers()));

    m_mediator.stop();
    // With the mediator stopped, the call still returns normally: status 503 and an empty report,
    // which callers can tell from a running mediator without systems by the status.
    const auto [status, peers] = m_mediator.getListeningPeers();
    EXPECT_EQ(503, status);
    EXPECT_TRUE(peers.systems.empty());

    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    // The same object is started again and takes its former ports, so endpoints read before the
    // stop remain valid.
    EXPECT_EQ(stun, m_mediator.stunEndpoint());
    EXPECT_EQ(http, m_mediator.httpEndpoint());
}

TEST_F(MediatorHarness, system_added_after_start_is_accepted)
{
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    const auto system = m_mediator.addRandomSystem();
    auto server = m_mediator.addRandomServer(system);
    ASSERT_TRUE(server);
    EXPECT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));

    // Capturing starts only here, so the message found below cannot stem from the server that was
    // accepted above.
    vela::test::LogCapture log;
    const AbstractCloudDataProvider::System unknown("unknown-system", "key", true);
    // This system was never added to the mediator, so the bind is refused. The harness then
    // returns no server, and the reason is found in the log only.
    EXPECT_FALSE(m_mediator.addRandomServer(unknown));
    EXPECT_TRUE(log.contains("Failed to bind server: "));
}

TEST_F(MediatorHarness, servers_appear_in_the_report)
{
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    const auto system = m_mediator.addRandomSystem();
    auto servers = m_mediator.addRandomServers(system, 3);
    ASSERT_EQ(3U, servers.size());
    for (auto& server: servers)
        ASSERT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));

    const auto [status, peers] = m_mediator.getListeningPeers();
    ASSERT_EQ(200, status);
    // The report is a map from system id to the servers of that system, keyed by server id. A size
    // of three together with one entry for each id means exactly these servers and no others.
    const auto systemEntry = peers.systems.find(QString::fromUtf8(system.id));
    ASSERT_NE(peers.systems.end(), systemEntry);
    EXPECT_EQ(3U, systemEntry->second.size());
    for (auto& server: servers)
        EXPECT_EQ(1U, systemEntry->second.count(QString::fromUtf8(server->serverId())));

    // The process connector points at the mediator: a client resolves the system's servers...
    auto client = m_mediator.clientConnection();
    api::ResolveDomainRequest resolve;
    resolve.domainName = system.id;
    // makeSyncCall() turns a call with a handler into one that returns the handler's arguments as
    // a tuple. The lambda may capture by reference because the statement waits for the handler.
    const auto [resolveResult, resolved] = api::makeSyncCall<api::ResultCode, api::ResolveDomainResponse>(
        std::function<void(std::function<void(api::ResultCode, api::ResolveDomainResponse)>)>(
            [&](std::function<void(api::ResultCode, api::ResolveDomainResponse)> handler)
            {
                client->resolveDomain(resolve, std::move(handler));
            }));
    EXPECT_EQ(api::ResultCode::ok, resolveResult);
    EXPECT_EQ(3U, resolved.hostNames.size());

    // ... and a server connection without system credentials (so without message integrity) is
    // refused.
    auto unsignedConnection = m_mediator.systemConnection();
    // The system and the server are ones the mediator has already accepted, so the missing
    // signature is the only thing left to refuse.
    const auto [listenResult, listenResponse] = api::makeSyncCall<api::ResultCode, api::ListenResponse>(
        std::function<void(std::function<void(api::ResultCode, api::ListenResponse)>)>(
            [&](std::function<void(api::ResultCode, api::ListenResponse)> handler)
            {
                unsignedConnection->listen(api::ListenRequest(system.id, servers[0]->serverId()), std::move(handler));
            }));
    EXPECT_EQ(api::ResultCode::notAuthorized, listenResult);
}

TEST_F(MediatorHarness, ignored_indication_gives_the_client_no_reply_from_server)
{
    // Must come before the start. The server will never ack, so this wait is what the client sits
    // through before it gets its answer.
    m_mediator.addArg("-cloudConnect/connectionAckAwaitTimeout", "300ms");
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    const auto system = m_mediator.addRandomSystem();
    auto server = m_mediator.addRandomServer(system);
    ASSERT_TRUE(server);
    ASSERT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));
    // Installed before the client connects, so that the very first indication is already ignored.
    server->setOnConnectionRequestedHandler([](api::ConnectionRequestedEvent) { return Action::ignoreIndication; });

    const ConnectingPeer::Result result = connectTo(server->fullName());
    EXPECT_EQ(api::ResultCode::noReplyFromServer, result.connectResultCode);
    EXPECT_FALSE(result.udtConnected);
}

TEST_F(MediatorHarness, mediated_connection_end_to_end)
{
    // Installed before the start, so that the mediator gets its data object from the replaced
    // factory.
    SignallingDataObjectInstaller dataObject;
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    const auto system = m_mediator.addRandomSystem();
    auto servers = m_mediator.addRandomServers(system, 2);
    ASSERT_EQ(2U, servers.size());
    for (auto& server: servers)
        ASSERT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));

    // One flag is enough here: with a wrong session id the tunnelConnectionChosen answer is
    // missing as well.
    struct Case
    {
        Action action;
        bool synCorrect;
    };
    const Case cases[] = {{Action::proceedWithConnection, true}, {Action::sendBadSynAck, false}};
    int sessions = 0;
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(toString(testCase.action).toStdString());
        // `sessions` is both the index of the next server and the number of rows expected at the
        // end. Two cases use servers 0 and 1 and leave it at 2; a further case needs a further
        // server.
        MediaServerEmulator& server = *servers[sessions];
        server.setConnectionAckResponseHandler([&testCase](api::ResultCode) { return testCase.action; });

        ConnectingPeer peer(m_mediator.stunEndpoint());
        peer.setUdpRetransmissionTimeout(std::chrono::milliseconds(100));
        // Chosen by the test rather than by the peer, so that it can be compared with the id that
        // comes back in the SYN answer.
        const QByteArray sessionId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        const ConnectingPeer::Result result = peer.connect(server.fullName(), sessionId);
        ++sessions;

        ASSERT_EQ(api::ResultCode::ok, result.connectResultCode);
        EXPECT_EQ(server.fullName(), result.connectResponse.destinationHostFullName);
        ASSERT_FALSE(result.connectResponse.udpEndpointList.empty());
        EXPECT_TRUE(result.udtConnected);
        ASSERT_TRUE(result.synSessionId);
        EXPECT_EQ(testCase.synCorrect ? sessionId : QByteArray("hren"), *result.synSessionId);
        EXPECT_EQ(testCase.synCorrect, result.tunnelConnectionChosenAnswered);
        EXPECT_EQ(api::ResultCode::ok, result.connectionResultCode);
    }

    // One row per session, in the SQLite file of the data directory.
    ASSERT_TRUE(SignallingDataObject::waitForSaves(sessions));
    EXPECT_EQ(sessions, countStatisticsRows(m_mediator.dataDir()));
}


TEST_F(MediatorHarness, ping_lists_only_the_endpoints_where_the_server_answers)
{
    ASSERT_TRUE(m_mediator.startAndWaitUntilStarted());
    const auto system = m_mediator.addRandomSystem();
    auto server = m_mediator.addRandomServer(system);
    ASSERT_TRUE(server);
    // The emulator answers an HTTP ping as a server only when its id is a UUID, so this is checked
    // before the ping.
    ASSERT_FALSE(vela::utils::KwUuid::fromString(server->serverId()).isNull());
    ASSERT_EQ(api::ResultCode::ok, std::get<0>(server->listen()));

    // A bound TCP socket that does not listen: connecting to it is refused.
    const vela::test::BoundSocket silent(SOCK_STREAM, vela::test::BoundSocket::Listening::no);
    const SocketAddress silentEndpoint(HostAddress::localhost, silent.port());

    auto connection = server->mediatorConnection();
    ASSERT_TRUE(connection);
    // Shared with the handler, because a std::function must be copyable and a promise is not. The
    // handler's copy also keeps the promise alive if the wait below times out and the test returns
    // first.
    auto promise = std::make_shared<std::promise<std::tuple<api::ResultCode, std::vector<SocketAddress>>>>();
    auto future = promise->get_future();
    connection->ping(
        {server->endpoint(), silentEndpoint},
        [promise](api::ResultCode resultCode, std::vector<SocketAddress> endpoints)
        {
            promise->set_value(std::make_tuple(resultCode, std::move(endpoints)));
        });
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    const auto [resultCode, answered] = future.get();
    EXPECT_EQ(api::ResultCode::ok, resultCode);
    // Two endpoints were asked about and one is returned: the refused one is left out, and the
    // result is still ok.
    EXPECT_EQ(std::vector<SocketAddress>{server->endpoint()}, answered);
    connection->pleaseStopSync();
}

} // namespace vela::hpm::test
