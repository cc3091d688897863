/*
 * Drives a PeerRegistrator by calling its request methods directly with fake connections and
 * checks what comes back. Results reach the tests by four routes: the completion handler, the last
 * message sent on the connection, the listening peer pool and the getListeningPeers() report.
 * Constructing a registrator claims its methods in a dispatcher, so two registrators cannot share
 * one, and tests that need other settings or a cloud provider build their own set. Bind tests also
 * close connections to check that stored clients disappear with them.
 */
#include <gtest/gtest.h>

#include "platform/hpm/api/connection_requested_event.h"
#include "platform/utils/assert.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "src/registry/peer_registrator.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/src/registry/registry_test_support.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

class PeerRegistratorUnit: public ::testing::Test
{
protected:
    // Declared before m_registrator because members are initialised in declaration order and the
    // registrator's initialiser dereferences this pointer. The dispatcher and the pool must
    // precede it too, and they outlive it on destruction.
    std::unique_ptr<conf::Settings> m_settings = makeSettings({"-stun/keepAliveOptions", "{ 30, 5, 4 }"});
    ListeningPeerPool m_pool;
    vela::stun::MessageDispatcher m_dispatcher;
    PeerRegistrator m_registrator{*m_settings, nullptr, &m_dispatcher, &m_pool};

    // Starts in a state no successful call leaves behind: if the handler never runs, `called`
    // stays false and the code is an error, not ok.
    struct Answer
    {
        bool called = false;
        api::ResultCode code = api::ResultCode::otherLogicError;
    };

    // The handler keeps raw pointers, so `answer` and `response` must outlive it. Tests read them
    // right after the call, which relies on the handler running before the call returns. Response
    // cannot be deduced when `response` is left out, so callers name it.
    template<typename Response>
    std::function<void(api::ResultCode, Response)> recorder(Answer* answer, Response* response = nullptr)
    {
        return
            [answer, response](api::ResultCode code, Response value)
            {
                answer->called = true;
                answer->code = code;
                if (response)
                    *response = std::move(value);
            };
    }
};

} // namespace

TEST_F(PeerRegistratorUnit, registers_its_six_methods)
{
    for (const auto method: {api::MethodType::bind, api::MethodType::listen, api::MethodType::getConnectionState,
        api::MethodType::resolveDomain, api::MethodType::resolvePeer, api::MethodType::clientBind})
    {
        // A method can be claimed once per dispatcher, so a refusal here proves that the fixture's
        // registrator already holds it.
        EXPECT_FALSE(m_dispatcher.registerRequestProcessor(api::toInt(method), nullptr)) << api::toString(method).toStdString();
    }
    // The control case: a null processor is accepted for an unclaimed method, so the refusals
    // above come from the methods being taken and not from the null argument.
    EXPECT_TRUE(m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::connect), nullptr));
}

TEST(PeerRegistrator, failed_registration_asserts_and_stops_registering)
{
    // Must exist before the registrator is constructed, since the constructor writes the messages
    // checked below.
    vela::test::LogCapture log;
    auto settings = makeSettings();
    ListeningPeerPool pool;
    vela::stun::MessageDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.registerRequestProcessor(api::toInt(api::MethodType::resolveDomain), nullptr));

    // Compared as a difference, so assertions that failed earlier in the same process do not
    // matter.
    const auto failuresBefore = utils::assertionFailureCount();
    PeerRegistrator registrator(*settings, nullptr, &dispatcher, &pool);
    EXPECT_EQ(failuresBefore + 1, utils::assertionFailureCount());
    // Position and condition text are part of the match, so a change to either in the logged
    // assertion fails the test. Splitting the message into three matches leaves the text between
    // them unchecked.
    EXPECT_TRUE(log.contains(QStringLiteral("ASSERTION FAILED: ../src/peer_registrator:89 (result) [")));
    EXPECT_TRUE(log.contains(QStringLiteral("PeerRegistrator(")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Could not register one of processors")));

    // The three before the taken method are registered, the two after it are not.
    EXPECT_FALSE(dispatcher.registerRequestProcessor(api::toInt(api::MethodType::getConnectionState), nullptr));
    EXPECT_TRUE(dispatcher.registerRequestProcessor(api::toInt(api::MethodType::resolvePeer), nullptr));
    EXPECT_TRUE(dispatcher.registerRequestProcessor(api::toInt(api::MethodType::clientBind), nullptr));
}

TEST_F(PeerRegistratorUnit, bind_and_listen_over_udp_are_refused)
{
    auto udp = FakeServerConnection::udp();
    m_registrator.bind(udp, overTheWire(serverRequest(api::MethodType::bind, "sys", "srv")));
    // bind takes no completion handler; its refusal is sent on the connection itself, whereas
    // listen below reports through the handler.
    const auto response = udp->lastSent();
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, response.header.messageClass);
    EXPECT_EQ(12, resultCodeOf(response));
    EXPECT_EQ(400, errorCodeOf(response));
    EXPECT_EQ(QByteArray("Only tcp is allowed for bind request"), reasonOf(response));

    Answer answer;
    m_registrator.listen(udp, api::ListenRequest("sys", "srv"),
        overTheWire(serverRequest(api::MethodType::listen, "sys", "srv")), recorder<api::ListenResponse>(&answer));
    EXPECT_TRUE(answer.called);
    EXPECT_EQ(api::ResultCode::badTransport, answer.code);

    EXPECT_TRUE(m_registrator.getListeningPeers().systems.empty()) << "nothing stored";
}

TEST_F(PeerRegistratorUnit, listen_keys_the_entry_by_the_authenticated_identity)
{
    LocalCloudDataProvider cloud;
    cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
    // The fixture's dispatcher already has its methods claimed by m_registrator, so a second
    // registrator needs its own. The pool is shared, which lets the lookups below see what this
    // registrator stored.
    vela::stun::MessageDispatcher dispatcher;
    PeerRegistrator registrator(*m_settings, &cloud, &dispatcher, &m_pool);

    auto connection = FakeServerConnection::tcp();
    Answer answer;
    // The record claims another system than the signed attributes.
    registrator.listen(connection, api::ListenRequest("victim", "srv"),
        overTheWire(serverRequest(api::MethodType::listen, "sys", "srv", "key")),
        recorder<api::ListenResponse>(&answer));
    ASSERT_EQ(api::ResultCode::ok, answer.code);

    // Host names are built as server.system: the signed pair sys and srv gives "srv.sys", and the
    // claimed system would have given "srv.victim".
    EXPECT_FALSE(m_pool.findAndLockPeerDataByHostName("srv.victim"));
    const auto locker = m_pool.findAndLockPeerDataByHostName("srv.sys");
    ASSERT_TRUE(locker);
    EXPECT_TRUE(locker->value().isListening);
}

TEST_F(PeerRegistratorUnit, client_bind_checks_source_and_endpoints)
{
    vela::test::LogCapture log;
    // Each refused case breaks one condition only, so the code shows which check fired: a public
    // source with a usable endpoint is notAuthorized, a loopback source without endpoints is
    // badRequest.
    const struct { const char* source; std::vector<SocketAddress> endpoints; api::ResultCode code; } cases[] = {
        {"203.0.113.5:1000", {SocketAddress("127.0.0.1:7")}, api::ResultCode::notAuthorized},
        {"127.0.0.1:1000", {}, api::ResultCode::badRequest},
        {"192.168.1.2:1000", {SocketAddress("192.168.1.2:7")}, api::ResultCode::ok},
    };
    // Holds every connection beyond its loop pass, so the accepted client's connection still
    // exists when the report is read.
    std::vector<std::shared_ptr<FakeServerConnection>> connections;
    for (const auto& c: cases)
    {
        auto connection = FakeServerConnection::tcp(c.source);
        connections.push_back(connection);
        api::ClientBindRequest request;
        request.originatingPeerId = "client";
        request.tcpReverseEndpoints = c.endpoints;
        Answer answer;
        api::ClientBindResponse response;
        m_registrator.clientBind(connection, request, vela::stun::Message(),
            recorder<api::ClientBindResponse>(&answer, &response));
        EXPECT_EQ(c.code, answer.code) << c.source;
        if (c.code == api::ResultCode::ok)
        {
            ASSERT_TRUE(response.keepAliveOptions);
            EXPECT_EQ(KeepAliveOptions(std::chrono::seconds(30), std::chrono::seconds(5), 4), *response.keepAliveOptions);
        }
        else
        {
            EXPECT_FALSE(response.keepAliveOptions);
            // One capture spans all cases; the source address in the text ties the message to the
            // current one.
            EXPECT_TRUE(log.contains(QStringLiteral("Reject client bind (requested from %1): %2")
                .arg(QString::fromLatin1(c.source), api::toString(c.code)))) << c.source;
        }
    }
    const auto report = m_registrator.getListeningPeers();
    ASSERT_EQ(1U, report.clients.size()) << "rejected binds store nothing";
    // All cases use the id "client", so the endpoint is what identifies the entry as the third
    // case's.
    EXPECT_EQ(QStringLiteral("192.168.1.2:1000"), report.clients.at("client").connectionEndpoint);
}

TEST_F(PeerRegistratorUnit, binding_again_on_one_connection_adds_no_close_handler)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    auto connectionA = FakeServerConnection::tcp("127.0.0.1:1001");
    auto connectionB = FakeServerConnection::tcp("127.0.0.1:1002");
    const auto bindOn =
        [&](const std::shared_ptr<FakeServerConnection>& connection)
        {
            api::ClientBindRequest request;
            request.originatingPeerId = "client";
            request.tcpReverseEndpoints = {SocketAddress("127.0.0.1:7")};
            Answer answer;
            m_registrator.clientBind(connection, request, vela::stun::Message(), recorder<api::ClientBindResponse>(&answer));
            // A failed ASSERT leaves only this lambda, not the test, so the checks after a failed
            // bind still run.
            ASSERT_EQ(api::ResultCode::ok, answer.code);
        };

    for (int i = 0; i < 5; ++i)
        bindOn(connectionA);
    EXPECT_EQ(1U, connectionA->closeHandlerCount());

    // A, then B, then A again: each connection still carries one handler for the client.
    bindOn(connectionB);
    // A's handler from the first round is still attached although B took the client over in
    // between, so returning to A must not add a second.
    bindOn(connectionA);
    EXPECT_EQ(1U, connectionA->closeHandlerCount());
    EXPECT_EQ(1U, connectionB->closeHandlerCount());

    // B's handler runs here while the client belongs to A, so it must leave the entry alone. Only
    // the close of A removes it, which is why two closes log one disconnect.
    connectionB->close();
    EXPECT_EQ(1U, m_registrator.getListeningPeers().clients.size()) << "A is the stored connection";
    connectionA->close();
    EXPECT_TRUE(m_registrator.getListeningPeers().clients.empty());
    EXPECT_EQ(1, log.count(QStringLiteral("Client client has disconnected")));

    // After its handler ran, a bind on the same connection object registers a new one.
    bindOn(connectionB);
    // A leftover record of B's earlier handler would suppress this one, and a later close of B
    // could then leave the client listed.
    EXPECT_EQ(1U, connectionB->closeHandlerCount());
}

TEST_F(PeerRegistratorUnit, client_bind_indication_content)
{
    PeerRegistrator::ClientBindInfo info;
    info.tcpReverseEndpoints = {SocketAddress("127.0.0.1:7"), SocketAddress("[::1]:8")};
    const auto message = overTheWire(m_registrator.makeIndication("client", info));

    EXPECT_EQ(vela::stun::MessageClass::indication, message.header.messageClass);
    EXPECT_EQ(0xF0, message.header.method);
    EXPECT_FALSE(message.hasAttribute(vela::stun::extension::attrs::ResultCode::kType));
    api::ConnectionRequestedEvent event;
    ASSERT_TRUE(event.parse(message)) << event.errorText().toStdString();
    EXPECT_EQ(QByteArray("client"), event.originatingPeerId);
    // ClientBindInfo supplies only the reverse endpoints here, so the session id and the UDP list
    // arrive empty.
    EXPECT_TRUE(event.connectSessionId.isEmpty());
    EXPECT_TRUE(event.udpEndpointList.empty());
    EXPECT_EQ(info.tcpReverseEndpoints, event.tcpReverseEndpointList);
    EXPECT_EQ(8U, event.connectionMethods);
    EXPECT_TRUE(event.isClientBindIndication);
    EXPECT_EQ(0, event.peerInfo);
    // Cast to the base so that only the ConnectionParameters part of the settings is compared with
    // the event.
    EXPECT_EQ(static_cast<const api::ConnectionParameters&>(m_settings->connectionParameters()), event.params);
}

} // namespace vela::hpm::test

namespace vela::hpm::test {

TEST(PeerRegistrator, listen_response_follows_the_settings)
{
    // `pairs` alternates setting names and values; the two flags say which optional fields the
    // response must carry.
    const struct { std::vector<const char*> pairs; bool keepAlive; bool relay; } cases[] = {
        {{"-stun/keepAliveOptions", "", "-trafficRelay/url", ""}, false, false},
        {{"-trafficRelay/url", "http://relay:1"}, true, true}, // keep-alive default { 10, 10, 3 }
    };
    for (const auto& c: cases)
    {
        auto settings = makeSettings(c.pairs);
        ListeningPeerPool pool;
        // Fresh for each case, because the methods claimed by the previous registrator would make
        // the next constructor's registration fail.
        vela::stun::MessageDispatcher dispatcher;
        PeerRegistrator registrator(*settings, nullptr, &dispatcher, &pool);
        auto connection = FakeServerConnection::tcp();

        api::ListenResponse response;
        // Begins as an error, so the ASSERT below also catches a handler that was never called.
        api::ResultCode code = api::ResultCode::otherLogicError;
        registrator.listen(connection, api::ListenRequest("sys", "srv"),
            overTheWire(serverRequest(api::MethodType::listen, "sys", "srv")),
            [&](api::ResultCode resultCode, api::ListenResponse value) { code = resultCode; response = value; });
        ASSERT_EQ(api::ResultCode::ok, code);
        EXPECT_EQ(c.keepAlive, static_cast<bool>(response.keepAliveOptions));
        if (c.keepAlive)
        {
            EXPECT_EQ(KeepAliveOptions(std::chrono::seconds(10), std::chrono::seconds(10), 3), *response.keepAliveOptions);
        }
        EXPECT_EQ(c.relay, static_cast<bool>(response.trafficRelayUrl));
        EXPECT_TRUE(response.cloudConnectOptions.isEmpty());
    }
}

} // namespace vela::hpm::test
