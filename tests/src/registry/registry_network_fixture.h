/*
 * Runs a peer registry behind real STUN and HTTP listeners on loopback, for tests that talk to it
 * over sockets. The constructor wires the registrator and the endpoint tester to one dispatcher,
 * cloud data holder and pool, then starts the listeners. Tests open connections with connect(),
 * send requests through the static helpers, which sign those made on behalf of servers, and read
 * the result over HTTP with report(). closeAndWait() synchronises with the server side through a
 * set of closed addresses guarded by a mutex. Teardown stops the listeners first, because close
 * handlers use the other members.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "network/http/server/http_message_dispatcher.h"
#include "platform/hpm/api/client_bind_request.h"
#include "platform/hpm/api/client_bind_response.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/get_connection_state_request.h"
#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "platform/hpm/api/resolve_peer_response.h"
#include "platform/http/http_client.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/udp_server.h"
#include "src/http/get_listening_peer_list_handler.h"
#include "src/http/listening_peers_report_builder.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "src/registry/mediaserver_endpoint_tester.h"
#include "src/registry/peer_registrator.h"
#include "tests/src/registry/ping_http_server.h"
#include "tests/src/registry/registry_test_support.h"
#include "tests/src/registry/stun_tcp_test_client.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {


using vela::stun::extension::attrs::PublicEndpointList;

// These keys are given to the cloud data in the constructor and used for signing through keyOf(),
// so both sides agree on them.
inline const QByteArray kSysKey = "sys-key";
inline const QByteArray kSys2Key = "sys2-key";

/** A mediator's peer registry behind a real STUN TCP listener and a real HTTP listener on loopback. */
class RegistryOverNetwork: public ::testing::Test
{
protected:
    /** `settings`: "-group/key", "value" pairs added to the fixture's own. */
    explicit RegistryOverNetwork(std::vector<const char*> settings = {}):
        m_settings(makeSettings(withFixtureSettings(std::move(settings))))
    {
        m_cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", kSysKey, true));
        m_cloud.addSystem("sys2", AbstractCloudDataProvider::System("sys2", kSys2Key, true));
        m_registrator = std::make_unique<PeerRegistrator>(*m_settings, &m_cloud, &m_dispatcher, &m_pool);
        m_tester = std::make_unique<MediaserverEndpointTester>(&m_cloud, &m_dispatcher);

        m_stunServer = std::make_unique<vela::stun::SocketServer>(
            &m_dispatcher, false, vela::network::NatTraversalSupport::disabled);
        // The checks are non-fatal because a fatal one returns from the function, which GoogleTest
        // does not allow in a constructor.
        EXPECT_TRUE(m_stunServer->bind(SocketAddress::anyPrivateAddress));
        EXPECT_TRUE(m_stunServer->listen(128));

        // A test method that puts a marker at the end of the connection's close handlers.
        m_dispatcher.registerRequestProcessor(kWatchCloseMethod,
            [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message message)
            {
                // Copied as text so that the close handler needs no reference to the connection.
                // It must equal the client's own localAddress(), which is what closeAndWait()
                // looks for.
                const QString peer = connection->getSourceAddress().toString();
                connection->addOnConnectionCloseHandler(
                    [this, peer]()
                    {
                        // The handler runs on the server's side while a test thread waits in
                        // closeAndWait(), so the set is changed under the mutex.
                        std::lock_guard<std::mutex> lock(m_closedMutex);
                        m_closed.insert(peer);
                        // Several test threads may wait for different peers on this one condition;
                        // waking a single one could pick a thread whose peer has not closed.
                        m_closedCondition.notify_all();
                    });
                // Echoes the method and transaction id so that the client can match the answer to
                // its request. The answer goes out after the handler was added, so a client that
                // has it knows the marker is in place.
                vela::stun::Message response(vela::stun::Header(
                    vela::stun::MessageClass::successResponse, message.header.method, message.header.transactionId));
                connection->sendMessage(std::move(response), nullptr);
            });

        m_reportBuilder = std::make_unique<http::ListeningPeersReportBuilder>(
            *m_registrator, conf::Http::kDefaultMaxWaitingReports);
        // The factory makes a new handler on each call, and all of them share the one report
        // builder.
        m_httpDispatcher.registerRequestProcessor<http::GetListeningPeerListHandler>(
            QString::fromLatin1(http::GetListeningPeerListHandler::kHandlerPath),
            [this]() { return std::make_unique<http::GetListeningPeerListHandler>(*m_reportBuilder); });
        m_httpServer = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &m_httpDispatcher);
        EXPECT_TRUE(m_httpServer->bind(SocketAddress::anyPrivateAddress));
        EXPECT_TRUE(m_httpServer->listen(128));
    }

    ~RegistryOverNetwork() override
    {
        // Connections go before the components their close handlers refer to.
        m_httpServer->pleaseStopSync();
        // Both TCP-based servers are stopped before either is destroyed, while the registrator,
        // the pool and the closed set still exist.
        m_stunServer->pleaseStopSync();
        // The UDP server exists only if a test called udpAddress().
        if (m_udpServer)
            m_udpServer->pleaseStopSync();
        m_httpServer.reset();
        m_stunServer.reset();
        m_udpServer.reset();
    }

    // Static, because it runs in the constructor's initialiser list while members are still being
    // set up. The list alternates names and values, so callers must pass whole pairs.
    static std::vector<const char*> withFixtureSettings(std::vector<const char*> settings)
    {
        std::vector<const char*> all{
            "-stun/keepAliveOptions", "{ 30, 5, 4 }",
            "-trafficRelay/url", "http://relay.example.org:3478",
            "-general/cloudConnectOptions", "serverChecksConnectionState"};
        // The caller's pairs come after the fixture's own.
        all.insert(all.end(), settings.begin(), settings.end());
        return all;
    }

    /** STUN over UDP on loopback for the same registry, started on first use. */
    SocketAddress udpAddress()
    {
        // The check and the creation are not guarded by a lock, so the first call belongs on a
        // single thread.
        if (!m_udpServer)
        {
            m_udpServer = std::make_unique<vela::stun::UdpServer>(&m_dispatcher);
            EXPECT_TRUE(m_udpServer->bind(SocketAddress::anyPrivateAddress));
            EXPECT_TRUE(m_udpServer->listen());
        }
        return m_udpServer->address();
    }

    std::unique_ptr<StunTcpTestClient> connect()
    {
        auto client = std::make_unique<StunTcpTestClient>();
        // A failed connect is recorded, but the client is returned all the same, so callers never
        // get null.
        EXPECT_TRUE(client->connect(m_stunServer->getLocalAddress()));
        return client;
    }

    /**
     * Closes the client's connection and waits until the server side has run every close handler
     * registered on it so far.
     */
    void closeAndWait(StunTcpTestClient* client)
    {
        // Read while the connection is open, since it is the key under which the server side will
        // record the close.
        const QString peer = client->localAddress().toString();
        vela::stun::Message watch(vela::stun::Header(vela::stun::MessageClass::request, kWatchCloseMethod));
        // Waits for the answer before closing: without it the connection could go before the
        // marker is registered, and the wait below would time out. A failed check returns from
        // this helper, not from the calling test.
        ASSERT_TRUE(client->request(watch));
        client->close();
        std::unique_lock<std::mutex> lock(m_closedMutex);
        // The predicate is tested before the first wait, so a close that was recorded before this
        // thread took the mutex is not missed.
        ASSERT_TRUE(m_closedCondition.wait_for(lock, std::chrono::seconds(20),
            [&]() { return m_closed.count(peer) > 0; }));
    }

    // Every id other than "sys2" gets the key of "sys", including ids that the cloud data does not
    // hold.
    static QByteArray keyOf(const QByteArray& systemId) { return systemId == "sys2" ? kSys2Key : kSysKey; }

    static vela::stun::Message signedRequest(
        api::MethodType method, const QByteArray& systemId, const QByteArray& serverId,
        const std::vector<SocketAddress>* endpoints = nullptr)
    {
        auto message = serverRequest(method, systemId, serverId);
        // A null pointer leaves the attribute out, while a pointer to an empty vector sends an
        // empty list; the two are different requests.
        if (endpoints)
            message.newAttribute<PublicEndpointList>(*endpoints);
        // Must come last: STUN message integrity covers the attributes before it, so one added
        // later would not be protected.
        message.insertIntegrity(systemId, keyOf(systemId));
        return message;
    }

    static boost::optional<vela::stun::Message> bind(
        StunTcpTestClient* client, const QByteArray& systemId, const QByteArray& serverId,
        const std::vector<SocketAddress>* endpoints = nullptr)
    {
        return client->request(signedRequest(api::MethodType::bind, systemId, serverId, endpoints));
    }

    static boost::optional<vela::stun::Message> listen(
        StunTcpTestClient* client, const QByteArray& systemId, const QByteArray& serverId)
    {
        // Starts from ListenRequest instead of signedRequest(), but is signed with the same system
        // id and key.
        auto message = api::ListenRequest(systemId, serverId).toMessage();
        message.insertIntegrity(systemId, keyOf(systemId));
        return client->request(message);
    }

    static api::GetConnectionStateResponse::State connectionState(
        StunTcpTestClient* client, const QByteArray& systemId, const QByteArray& serverId)
    {
        const auto response = client->request(signedRequest(api::MethodType::getConnectionState, systemId, serverId));
        api::GetConnectionStateResponse state;
        // The short circuit keeps parse() from touching a missing response. In that case the next
        // check sees -1 and fails too, and the caller gets the state of a default-constructed
        // response.
        EXPECT_TRUE(response && state.parse(*response));
        EXPECT_EQ(0, response ? resultCodeOf(*response) : -1);
        return state.state;
    }

    // Sent without integrity, unlike the server requests above.
    static boost::optional<vela::stun::Message> clientBind(
        StunTcpTestClient* client, const QByteArray& clientId, std::vector<SocketAddress> endpoints)
    {
        api::ClientBindRequest request;
        request.originatingPeerId = clientId;
        request.tcpReverseEndpoints = std::move(endpoints);
        return client->request(request.toMessage());
    }

    /** The report as the HTTP interface serves it. */
    data::ListeningPeers report(QByteArray* text = nullptr)
    {
        // Each call has its own client, so threads can fetch reports at the same time.
        vela_http::HttpClient httpClient;
        const auto result = httpClient.get(QUrl(QStringLiteral("http://%1%2").arg(
            m_httpServer->getLocalAddress().toString(),
            QString::fromLatin1(http::GetListeningPeerListHandler::kHandlerPath))));
        EXPECT_TRUE(result);
        // The function returns a value, so a fatal check cannot be used; this stops before the
        // missing result is dereferenced.
        if (!result)
            return {};
        EXPECT_EQ(200, result->statusCode);
        // Handed out before parsing, so a test can look at the raw body even if it does not
        // deserialize.
        if (text)
            *text = result->body;
        KwJsonContext ctx;
        data::ListeningPeers peers;
        EXPECT_TRUE(deserialize(&ctx, QJsonDocument::fromJson(result->body).object(), &peers));
        return peers;
    }

    // Ties the processor registered in the constructor to the request that closeAndWait() sends.
    static constexpr int kWatchCloseMethod = 0x7A1;

    // Declared first, so it captures from before the other members are built until after they are
    // destroyed.
    vela::test::LogCapture m_log{utils::log::Level::verbose};
    std::mutex m_closedMutex; //< guards m_closed
    std::condition_variable m_closedCondition; //< signalled when a watched connection closed
    std::set<QString> m_closed; //< source addresses of the watched connections that closed
    // Members are destroyed in reverse order of declaration, so the settings, cloud data, pool and
    // dispatcher outlive the registrator and tester built on them.
    std::unique_ptr<conf::Settings> m_settings;
    LocalCloudDataProvider m_cloud;
    ListeningPeerPool m_pool;
    vela::stun::MessageDispatcher m_dispatcher;
    std::unique_ptr<PeerRegistrator> m_registrator;
    // Refers to the registrator and therefore has to stay declared after it.
    std::unique_ptr<http::ListeningPeersReportBuilder> m_reportBuilder; //< the report's, off the I/O threads
    std::unique_ptr<MediaserverEndpointTester> m_tester;
    // Passed by pointer to the HTTP server, so it has to outlive it.
    vela_http::MessageDispatcher m_httpDispatcher;
    std::unique_ptr<vela::stun::SocketServer> m_stunServer;
    std::unique_ptr<vela::stun::UdpServer> m_udpServer; //< made by udpAddress()
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_httpServer;
};

} // namespace vela::hpm::test
