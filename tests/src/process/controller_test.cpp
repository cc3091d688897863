/*
 * Builds the controller from command line settings and checks how it is wired: where the cloud
 * data provider comes from, which request methods it takes and what stopping does to running
 * sessions. The fixture replaces the global provider factory by one that records its arguments and
 * returns a local provider. The last test sends requests through the dispatcher, as a connection
 * would, so they pass through the controller's own registrations. In each test the dispatcher is
 * created before the controller and outlives it.
 */
#include "src/process/controller.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/method_type.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "tests/src/support/fake_server_connection.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

// The arguments of one call to the factory, kept so that a test can check them after the
// controller is gone.
struct FactoryCall
{
    boost::optional<QUrl> url;
    std::string user;
    std::string password;
    std::chrono::milliseconds updateInterval{0};
    std::chrono::milliseconds startTimeout{0};
};

class ControllerTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dataDir.isValid());
        // The factory is global to the process and the new one captures this fixture, so the
        // previous one is kept and TearDown() puts it back before the fixture goes.
        m_previousFactory = AbstractCloudDataProviderFactory::setFactoryFunc(
            [this](const boost::optional<QUrl>& url, const std::string& user,
                const std::string& password, std::chrono::milliseconds updateInterval,
                std::chrono::milliseconds startTimeout)
            {
                m_calls.push_back({url, user, password, updateInterval, startTimeout});
                return std::make_unique<LocalCloudDataProvider>();
            });
    }

    void TearDown() override
    {
        AbstractCloudDataProviderFactory::setFactoryFunc(std::move(m_previousFactory));
    }

    // Adds a temporary data directory to the test's own arguments, so that a run does not depend
    // on files left by another.
    std::unique_ptr<conf::Settings> settings(std::vector<std::string> args)
    {
        args.push_back("-general/dataDir");
        args.push_back(m_dataDir.path().toStdString());
        return makeSettings(args);
    }

    QTemporaryDir m_dataDir;
    AbstractCloudDataProviderFactory::FactoryFunc m_previousFactory;
    std::vector<FactoryCall> m_calls;
};

TEST_F(ControllerTest, with_the_cloud_the_provider_comes_from_the_factory_in_milliseconds)
{
    vela::test::LogCapture log;
    const auto conf = settings({
        "-cloud_db/url", "http://cdb.example.com:3346", "-cloud_db/user", "médiateur",
        "-cloud_db/password", "secret"});
    vela::stun::MessageDispatcher dispatcher;
    {
        Controller controller(*conf, &dispatcher);
        controller.stop();
    }
    ASSERT_EQ(1u, m_calls.size());
    ASSERT_TRUE(m_calls[0].url);
    EXPECT_EQ(QUrl("http://cdb.example.com:3346"), *m_calls[0].url);
    // The name has to arrive as UTF-8, where é is the bytes C3 A9. The literal is split because a
    // hex escape takes every hex digit that follows, and the d of \"diateur\" is one.
    EXPECT_EQ(std::string("m\xC3\xA9" "diateur"), m_calls[0].user);
    EXPECT_EQ("secret", m_calls[0].password);
    // Neither interval is set on the command line, so these are the defaults in milliseconds:
    // 600000 is 10 minutes and 3000000 is 50 minutes.
    EXPECT_EQ(std::chrono::milliseconds(600000), m_calls[0].updateInterval);
    EXPECT_EQ(std::chrono::milliseconds(3000000), m_calls[0].startTimeout);
    EXPECT_FALSE(log.contains("STUN Server is running without cloud (debug mode)"));
}

TEST_F(ControllerTest, without_the_cloud_there_is_no_provider)
{
    vela::test::LogCapture log;
    const auto conf = settings({"-cloud_db/runWithCloud", "false"});
    vela::stun::MessageDispatcher dispatcher;
    Controller controller(*conf, &dispatcher);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_TRUE(log.contains("STUN Server is running without cloud (debug mode)"));

    // Every method of the three components is taken.
    for (const api::MethodType method: {
        api::MethodType::ping, api::MethodType::bind, api::MethodType::listen,
        api::MethodType::connectionAck, api::MethodType::resolveDomain,
        api::MethodType::resolvePeer, api::MethodType::connect, api::MethodType::connectionResult,
        api::MethodType::clientBind, api::MethodType::getConnectionState})
    {
        // A method that is already taken refuses a second registration, so false is the proof that
        // the controller has it. For a free method the call would succeed and the check would
        // fail.
        EXPECT_FALSE(dispatcher.registerRequestProcessor(api::toInt(method), nullptr))
            << api::toString(method).toStdString();
    }
    controller.stop();
    EXPECT_EQ(0u, controller.holePunchingProcessor().activeSessionCount());
}

TEST_F(ControllerTest, stop_ends_running_sessions_without_answer_or_record)
{
    vela::test::LogCapture log;
    const auto conf = settings({"-cloud_db/runWithCloud", "false"});
    vela::stun::MessageDispatcher dispatcher;
    Controller controller(*conf, &dispatcher);

    // A listening server in the controller's pool and a client that asks for it.
    auto& pool = vela::network::aio::AioThreadPool::instance();
    const auto server = std::make_shared<FakeServerConnection>(
        vela::network::TransportProtocol::tcp, SocketAddress("192.0.2.1:40000"), pool.thread(0));
    {
        // The block limits the life of the lock, so that the entry is free again when the requests
        // below look up the server. System \"sys\" and server \"srv\" make up the name srv.sys
        // that the client asks for.
        auto locker = controller.listeningPeerPool().insertAndLockPeerData(
            server, MediaserverData("sys", "srv"));
        locker.value().isListening = true;
        locker.value().connectionMethods = api::ConnectionMethod::udpHolePunching;
        locker.value().endpoints = {SocketAddress("203.0.113.1:7001")};
    }
    const auto client = std::make_shared<FakeServerConnection>(
        vela::network::TransportProtocol::udp, SocketAddress("198.51.100.7:50000"),
        pool.thread(pool.size() - 1));
    constexpr int kSessions = 5;
    for (int i = 0; i < kSessions; ++i)
    {
        api::ConnectRequest request;
        request.destinationHostName = "srv.sys";
        request.originatingPeerId = "client-1";
        // The ids session-0 to session-4 all differ, so the five requests start five sessions;
        // with one id they would be repetitions within a single session.
        request.connectSessionId = "session-" + QByteArray::number(i);
        request.connectionMethods = api::ConnectionMethod::udpHolePunching;
        dispatcher.dispatchRequest(client, request.toMessage());
    }
    // Every session has told the server and now waits for its ack.
    ASSERT_TRUE(server->waitForSentMessages(kSessions));
    ASSERT_EQ(static_cast<std::size_t>(kSessions), controller.holePunchingProcessor().activeSessionCount());

    controller.stop();
    EXPECT_EQ(0u, controller.holePunchingProcessor().activeSessionCount());
    // A stopped session answers nobody and finishes without a result or a statistics record.
    EXPECT_EQ(0u, client->sentMessageCount());
    EXPECT_FALSE(log.contains("finished with result"));
    // Still the five indications: stopping sends the server nothing either.
    EXPECT_EQ(static_cast<std::size_t>(kSessions), server->sentMessageCount());
    server->close();
}

} // namespace
} // namespace vela::hpm::test
