// Server requests over a real STUN TCP connection, authenticated with the systems that a
// CloudDataProvider fetched from a cloud database service on loopback.

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/server/socket_server.h"
#include "platform/utils/standalone_timer_manager.h"
#include "platform/utils/timer_manager.h"
#include "src/cloud_data_provider.h"
#include "src/listening_peer_pool.h"
#include "src/peer_registrator.h"
#include "src/settings.h"
#include "tests/platform/cdb/cloud_db_test_server.h"
#include "tests/support/log_capture.h"
#include "tools/mediator_request/response_printer.h"
#include "tools/mediator_request/signed_request.h"
#include "tools/mediator_request/stun_tcp_client.h"

namespace vela::hpm::test {

using vela::cdb::test::CloudDbTestServer;
using vela::hpm::api::MethodType;
using vela::tools::SignedRequest;
using namespace std::chrono_literals;

namespace {

const std::vector<vela::cdb::api::SystemData> kSystems{
    {"sys", "sys-key-0d41", true},
    {"other", "other-key-9b2e", true},
};

struct Answer
{
    vela::stun::MessageClass messageClass = vela::stun::MessageClass::request;
    int resultCode = -1;
    int errorCode = 0;
    QByteArray reason;
};

} // namespace

/** A STUN TCP listener with a peer registrator, as the mediator has it. */
class ServerAuthentication: public ::testing::Test
{
protected:
    ServerAuthentication()
    {
        m_previousTimerManager = vela::utils::TimerManager::setInstance(&m_timerManager);
        const char* argv[] = {"server_authentication_test"};
        m_settings.load(1, argv);
        m_cloudDb.setSystems(kSystems);
    }

    ~ServerAuthentication() override
    {
        if (m_stunServer)
            m_stunServer->pleaseStopSync();
        m_stunServer.reset();
        m_registrator.reset();
        m_provider.reset();
        vela::utils::TimerManager::setInstance(m_previousTimerManager);
    }

    void startMediator(AbstractCloudDataProvider* provider)
    {
        m_registrator = std::make_unique<PeerRegistrator>(m_settings, provider, &m_dispatcher, &m_pool);
        m_stunServer = std::make_unique<vela::stun::SocketServer>(
            &m_dispatcher, false, vela::network::NatTraversalSupport::disabled);
        ASSERT_TRUE(m_stunServer->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_stunServer->listen(128));
        ASSERT_TRUE(m_client.connect(m_stunServer->getLocalAddress(), 20s)) << m_client.errorText().toStdString();
    }

    void startWithCloud()
    {
        m_provider = std::make_unique<CloudDataProvider>(
            m_cloudDb.url(), "connection_mediator", "", 1h, 1h);
        ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
        startMediator(m_provider.get());
    }

    Answer send(const SignedRequest& request)
    {
        const auto response = m_client.request(request.toMessage(), 20s);
        EXPECT_TRUE(response) << m_client.errorText().toStdString();
        if (!response)
            return Answer();
        Answer answer;
        answer.messageClass = response->header.messageClass;
        answer.resultCode = vela::tools::ResponsePrinter::resultCode(*response);
        if (const auto* error = response->getAttribute<vela::stun::attrs::ErrorCode>())
        {
            answer.errorCode = error->getCode();
            answer.reason = error->getString();
        }
        return answer;
    }

    static SignedRequest request(MethodType method, QByteArray systemId, QByteArray key)
    {
        SignedRequest result;
        result.method = method;
        result.systemId = std::move(systemId);
        result.serverId = "server1";
        result.authKey = std::move(key);
        return result;
    }

    vela::test::LogCapture m_log{vela::utils::log::Level::verbose};
    vela::utils::StandaloneTimerManager m_timerManager;
    vela::utils::AbstractTimerManager* m_previousTimerManager = nullptr;
    conf::Settings m_settings;
    CloudDbTestServer m_cloudDb;
    std::unique_ptr<CloudDataProvider> m_provider;
    ListeningPeerPool m_pool;
    vela::stun::MessageDispatcher m_dispatcher;
    std::unique_ptr<PeerRegistrator> m_registrator;
    std::unique_ptr<vela::stun::SocketServer> m_stunServer;
    vela::tools::StunTcpClient m_client;
};

TEST_F(ServerAuthentication, requests_signed_with_the_system_key_are_accepted)
{
    startWithCloud();

    auto bind = request(MethodType::bind, "sys", "sys-key-0d41");
    bind.endpoints = {SocketAddress("192.0.2.1:7001")};
    for (const auto& signedRequest: {bind,
        request(MethodType::listen, "sys", "sys-key-0d41"),
        request(MethodType::getConnectionState, "sys", "sys-key-0d41")})
    {
        const Answer answer = send(signedRequest);
        EXPECT_EQ(vela::stun::MessageClass::successResponse, answer.messageClass)
            << SignedRequest::methodName(signedRequest.method).toStdString();
        EXPECT_EQ(0, answer.resultCode);
    }
    EXPECT_FALSE(m_log.contains("sys-key-0d41"));
}

TEST_F(ServerAuthentication, requests_that_do_not_authenticate_are_refused)
{
    struct Case
    {
        const char* name;
        SignedRequest request;
        int resultCode;
        int stunErrorCode;
        QByteArray reason;
    };
    auto withoutSystemId = request(MethodType::listen, "sys", "sys-key-0d41");
    withoutSystemId.omitSystemId = true;
    const std::vector<Case> cases{
        {"wrong key", request(MethodType::listen, "sys", "other-key-9b2e"), 3, 401, "Wrong message integrity"},
        {"unsigned", request(MethodType::listen, "sys", ""), 3, 401, "Wrong message integrity"},
        {"unknown system", request(MethodType::listen, "nobody", "sys-key-0d41"), 3, 401, "System could not be found"},
        {"no SystemId", withoutSystemId, 4, 400, "Attribute SystemId is required"},
        {"bind with wrong key", request(MethodType::bind, "sys", "wrong"), 3, 401, "Wrong message integrity"},
        {"state of unknown system", request(MethodType::getConnectionState, "nobody", "k"), 3, 401,
            "System could not be found"},
    };

    startWithCloud();
    for (const auto& testCase: cases)
    {
        const Answer answer = send(testCase.request);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer.messageClass) << testCase.name;
        EXPECT_EQ(testCase.resultCode, answer.resultCode) << testCase.name;
        EXPECT_EQ(testCase.stunErrorCode, answer.errorCode) << testCase.name;
        EXPECT_EQ(testCase.reason, answer.reason) << testCase.name;
    }

    // The connection stays usable: a correctly signed request is still accepted.
    EXPECT_EQ(0, send(request(MethodType::listen, "sys", "sys-key-0d41")).resultCode);
}

TEST_F(ServerAuthentication, nothing_is_accepted_before_the_first_fetch)
{
    m_cloudDb.setHoldRequests(true);
    m_provider = std::make_unique<CloudDataProvider>(m_cloudDb.url(), "connection_mediator", "", 1h, 1h);
    ASSERT_TRUE(m_cloudDb.waitForRequestCount(1));
    startMediator(m_provider.get());

    const auto early = send(request(MethodType::listen, "sys", "sys-key-0d41"));
    EXPECT_EQ(3, early.resultCode);
    EXPECT_EQ(QByteArray("System could not be found"), early.reason);

    m_cloudDb.releaseHeldRequests();
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    EXPECT_EQ(0, send(request(MethodType::listen, "sys", "sys-key-0d41")).resultCode);
}

TEST_F(ServerAuthentication, without_a_provider_any_identity_is_accepted)
{
    startMediator(nullptr);
    auto bind = request(MethodType::bind, "any-system", "");
    bind.endpoints = {SocketAddress("192.0.2.1:7001")};
    EXPECT_EQ(0, send(bind).resultCode);
    EXPECT_EQ(0, send(request(MethodType::listen, "any-system", "")).resultCode);
    EXPECT_EQ(0, send(request(MethodType::listen, "another", "any-key")).resultCode);
}

TEST_F(ServerAuthentication, mediator_request_tool_signs_with_a_key_of_a_systems_file)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString systemsFile = dir.filePath("systems.json");
    {
        QFile file(systemsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(CloudDbTestServer::toJson(kSystems));
    }
    m_provider = std::make_unique<CloudDataProvider>(
        QUrl::fromLocalFile(systemsFile), "connection_mediator", "", 1h, 1h);
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    startMediator(m_provider.get());

    const auto run =
        [&](const QStringList& arguments, QString* output)
        {
            QProcess process;
            process.start(QStringLiteral(VELA_MEDIATOR_REQUEST_EXECUTABLE),
                QStringList{"--mediator", m_stunServer->getLocalAddress().toString()} + arguments);
            EXPECT_TRUE(process.waitForFinished(30'000));
            *output = QString::fromLocal8Bit(process.readAllStandardOutput());
            return process.exitCode();
        };

    QString output;
    EXPECT_EQ(0, run({"--systems-file", systemsFile, "--system-id", "sys", "--endpoint", "192.0.2.1:7001",
        "bind", "listen", "getConnectionState"}, &output)) << output.toStdString();
    EXPECT_TRUE(output.contains("bind: success response, result code 0 (ok)")) << output.toStdString();
    EXPECT_TRUE(output.contains("listen: success response, result code 0 (ok)")) << output.toStdString();
    EXPECT_TRUE(output.contains("getConnectionState: success response, result code 0 (ok)")) << output.toStdString();
    EXPECT_FALSE(output.contains("sys-key-0d41"));

    EXPECT_EQ(1, run({"--key", "not-the-key", "--system-id", "sys", "listen"}, &output));
    EXPECT_TRUE(output.contains(
        "listen: error response, result code 3 (notAuthorized), error 401 \"Wrong message integrity\""))
        << output.toStdString();
}

} // namespace vela::hpm::test
