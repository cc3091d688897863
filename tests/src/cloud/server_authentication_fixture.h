#pragma once

#include <gtest/gtest.h>

#include "platform/stun/attrs/error_code.h"
#include "platform/stun/server/socket_server.h"
#include "platform/utils/standalone_timer_manager.h"
#include "platform/utils/timer_manager.h"
#include "src/cloud/cloud_data_provider.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/peer_registrator.h"
#include "src/process/settings.h"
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

inline const std::vector<vela::cdb::api::SystemData> kSystems{
    {"sys", "sys-key-0d41", true},
    {"other", "other-key-9b2e", true},
};

/** What a test looks at in an answer. */
struct Answer
{
    vela::stun::MessageClass messageClass = vela::stun::MessageClass::request; //< class of the answer
    int resultCode = -1; //< the ResultCode attribute, -1 when absent
    int errorCode = 0; //< the STUN error code, 0 when absent
    QByteArray reason; //< reason phrase of ERROR-CODE
};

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

    vela::test::LogCapture m_log{vela::utils::log::Level::verbose}; //< every line of the test
    vela::utils::StandaloneTimerManager m_timerManager; //< the process-wide timer manager meanwhile
    vela::utils::AbstractTimerManager* m_previousTimerManager = nullptr; //< restored at the end
    conf::Settings m_settings; //< defaults
    CloudDbTestServer m_cloudDb; //< the cloud database service with kSystems
    std::unique_ptr<CloudDataProvider> m_provider; //< the provider under test, when there is one
    ListeningPeerPool m_pool; //< registered servers
    vela::stun::MessageDispatcher m_dispatcher; //< the registrator's methods
    std::unique_ptr<PeerRegistrator> m_registrator; //< bind, listen, getConnectionState
    std::unique_ptr<vela::stun::SocketServer> m_stunServer; //< the STUN TCP listener on loopback
    vela::tools::StunTcpClient m_client; //< the server's connection
};

} // namespace vela::hpm::test
