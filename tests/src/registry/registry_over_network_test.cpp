/*
 * Checks the peer registry from the outside: test clients send STUN requests over real TCP
 * connections, and the results are read from the responses, the indications pushed to servers, the
 * HTTP report and the captured log. A registration lives as long as the connection that made it,
 * so tests keep client objects alive while they expect an entry. Before checking what a disconnect
 * has changed, they call closeAndWait(), because the server side handles a close on its own time.
 * Result codes are compared as plain numbers: 0 for success, 3 for not authorized, 4 for a bad
 * request and 5 for not found.
 */
#include <gtest/gtest.h>

#include "platform/hpm/api/attribute_types.h"
#include "platform/stun/attrs/unknown.h"
#include "tests/src/registry/registry_network_fixture.h"

namespace vela::hpm::test {

TEST_F(RegistryOverNetwork, fresh_report_is_two_empty_objects)
{
    QByteArray text;
    report(&text);
    // Compared byte for byte, so key order and the lack of whitespace count too. Both objects are
    // present even when nothing is registered.
    EXPECT_EQ(QByteArray(R"({"clients":{},"systems":{}})"), text);

    // Any method is served.
    vela_http::HttpClient httpClient;
    const auto posted = httpClient.post(
        QUrl(QStringLiteral("http://%1%2").arg(m_httpServer->getLocalAddress().toString(),
            QString::fromLatin1(http::GetListeningPeerListHandler::kHandlerPath))),
        "application/json", "{}");
    ASSERT_TRUE(posted);
    EXPECT_EQ(200, posted->statusCode);
    // The posted "{}" has no influence on the answer: it is the same text that GET returned.
    EXPECT_EQ(text, posted->body);

    // An output format that cannot be served gets the fusion handler's error answer.
    const auto xml = httpClient.get(QUrl(QStringLiteral("http://%1%2?format=xml").arg(
        m_httpServer->getLocalAddress().toString(),
        QString::fromLatin1(http::GetListeningPeerListHandler::kHandlerPath))));
    ASSERT_TRUE(xml);
    EXPECT_EQ(406, xml->statusCode);
}

// Follows one server through bind, listen and a second bind, and checks after the steps what the
// response, the log, the state query and the report say. The steps build on each other, so their
// order matters.
TEST_F(RegistryOverNetwork, server_binds_listens_and_reports_its_state)
{
    auto server = connect();
    // Deliberately not in ascending order: the log line and the report must show .2 before .1,
    // which proves that the endpoints are kept as sent.
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.2:2"), SocketAddress("192.0.2.1:1")};

    const auto bound = bind(server.get(), "sys", "srv", &endpoints);
    ASSERT_TRUE(bound);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, bound->header.messageClass);
    // The one attribute is the result code; a bind response carries no further data.
    EXPECT_EQ(1U, bound->attributeCount());
    EXPECT_EQ(0, resultCodeOf(*bound));
    // The log texts are matched literally, spelling included. This line names the peer as
    // system.server, while the listen line below has server.system.
    EXPECT_TRUE(m_log.contains(QStringLiteral("Peer sys.srv succesfully bound, endpoints={ 192.0.2.2:2, 192.0.2.1:1 }")));
    EXPECT_EQ(api::GetConnectionStateResponse::State::notListening, connectionState(server.get(), "sys", "srv"));

    auto peers = report();
    ASSERT_EQ(1U, peers.systems.count("sys"));
    // Refers into `peers`, so it must not be used once `peers` is assigned the next report.
    const auto& entry = peers.systems.at("sys").at("srv");
    EXPECT_EQ(server->localAddress().toString(), entry.connectionEndpoint);
    EXPECT_EQ((std::vector<QString>{"192.0.2.2:2", "192.0.2.1:1"}), entry.directTcpEndpoints);

    const auto listened = listen(server.get(), "sys", "srv");
    ASSERT_TRUE(listened);
    EXPECT_EQ(0, resultCodeOf(*listened));
    api::ListenResponse listenResponse;
    ASSERT_TRUE(listenResponse.parse(*listened));
    ASSERT_TRUE(listenResponse.keepAliveOptions);
    // These values come from the fixture's settings: "{ 30, 5, 4 }" arrives as 30 seconds, 5
    // seconds and 4 probes.
    EXPECT_EQ(KeepAliveOptions(std::chrono::seconds(30), std::chrono::seconds(5), 4), *listenResponse.keepAliveOptions);
    ASSERT_TRUE(listenResponse.trafficRelayUrl);
    EXPECT_EQ(QByteArray("http://relay.example.org:3478"), *listenResponse.trafficRelayUrl);
    // The flag is named in the fixture's cloudConnectOptions setting and has to reach the server
    // through the listen response.
    EXPECT_TRUE(listenResponse.cloudConnectOptions.testFlag(api::CloudConnectOption::serverChecksConnectionState));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Peer srv.sys started to listen")));
    EXPECT_EQ(api::GetConnectionStateResponse::State::listening, connectionState(server.get(), "sys", "srv"));

    // A bind without the attribute clears the endpoints and keeps listening.
    ASSERT_TRUE(bind(server.get(), "sys", "srv"));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Peer sys.srv succesfully bound, endpoints=none")));
    peers = report();
    EXPECT_TRUE(peers.systems.at("sys").at("srv").directTcpEndpoints.empty());
    EXPECT_EQ(api::GetConnectionStateResponse::State::listening, connectionState(server.get(), "sys", "srv"));

    // A second server of the system and one of another system.
    auto second = connect();
    // Both connections stay open until the test ends, since closing one would take its server out
    // of the report.
    auto other = connect();
    ASSERT_TRUE(bind(second.get(), "sys", "srv2"));
    // The server id "srv" is already in use in "sys". Entries are kept per system, so this one
    // lands beside it: two servers in "sys", one in "sys2".
    ASSERT_TRUE(bind(other.get(), "sys2", "srv"));
    peers = report();
    EXPECT_EQ(2U, peers.systems.at("sys").size());
    EXPECT_EQ(1U, peers.systems.at("sys2").size());
}

// Sends requests that must be refused, one after the other on one connection, so the connection
// also has to go on answering after a refusal. The report at the end shows that none of them left
// an entry.
TEST_F(RegistryOverNetwork, refused_server_requests_store_nothing)
{
    auto server = connect();
    // Messages are built by hand because the fixture's helpers add both ids and sign with the
    // right key. Requests that lack an id are unsigned and still get 4 instead of 3, so the
    // missing attribute is noticed before the missing signature.
    const struct { const char* name; vela::stun::Message message; int code; const char* reason; } cases[] = {
        {"wrong key", [] { auto m = serverRequest(api::MethodType::bind, "sys", "srv"); m.insertIntegrity("sys", "bad"); return m; }(),
            3, "Wrong message integrity"},
        {"unknown system", [] { auto m = serverRequest(api::MethodType::listen, "nosys", "srv"); m.insertIntegrity("nosys", "k"); return m; }(),
            3, "System could not be found"},
        {"no SystemId (bind)", [] {
                // The raw method number is used since serverRequest() would add the SystemId that
                // has to be absent here.
                vela::stun::Message m(vela::stun::Header(vela::stun::MessageClass::request, 0x51));
                m.newAttribute<vela::stun::extension::attrs::ServerId>(QByteArray("srv"));
                return m; }(),
            4, "Attribute SystemId is required"},
        {"no SystemId (listen)", [] {
                vela::stun::Message m(vela::stun::Header(vela::stun::MessageClass::request, 0x52));
                m.newAttribute<vela::stun::extension::attrs::ServerId>(QByteArray("srv"));
                return m; }(),
            4, "Attribute SystemId is required"},
        {"bind with an item that is no endpoint", [] {
                auto m = serverRequest(api::MethodType::bind, "sys", "srv");
                // A typed list can hold nothing but real endpoints, so the bad text goes in as an
                // unknown attribute under the list's type number. Its first item is valid, which
                // shows that one bad item refuses the whole bind instead of being skipped.
                m.newAttribute<vela::stun::attrs::Unknown>(
                    api::publicEndpointListAttribute, QByteArray("192.0.2.1:7001,not an endpoint"));
                // Signed correctly, so the refusal can come from nothing but the list.
                m.insertIntegrity("sys", kSysKey);
                return m; }(),
            4, "Attribute PublicEndpointList is malformed"},
        {"no ServerId (state)", [] {
                vela::stun::Message m(vela::stun::Header(vela::stun::MessageClass::request, 0x5B));
                m.newAttribute<vela::stun::extension::attrs::SystemId>(QByteArray("sys"));
                return m; }(),
            4, "Attribute ServerId is required"},
    };
    for (const auto& c: cases)
    {
        const auto response = server->request(c.message);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, response->header.messageClass) << c.name;
        EXPECT_EQ(c.message.header.method, response->header.method) << c.name;
        EXPECT_EQ(c.code, resultCodeOf(*response)) << c.name;
        EXPECT_EQ(QByteArray(c.reason), reasonOf(*response)) << c.name;
        // The result code has to be the first attribute of an error response, ahead of the error
        // code that carries the reason.
        EXPECT_EQ(vela::stun::extension::attrs::ResultCode::kType, response->attributes().front()->getType()) << c.name;
    }
    EXPECT_TRUE(report().systems.empty());
    // The key itself must not turn up in the log, not even when a signature is refused.
    EXPECT_FALSE(m_log.contains(QString::fromLatin1(kSysKey)));
}

// A client bind must reach servers of different systems, and also one that has bound without
// listening. The responses to the servers' own requests are consumed by request(), so the next
// message each of them receives is the indication.
TEST_F(RegistryOverNetwork, client_bind_is_announced_to_every_registered_server)
{
    auto listening = connect();
    auto boundOnly = connect();
    ASSERT_TRUE(bind(listening.get(), "sys", "a"));
    ASSERT_TRUE(listen(listening.get(), "sys", "a"));
    ASSERT_TRUE(bind(boundOnly.get(), "sys2", "b"));

    auto client = connect();
    const std::vector<SocketAddress> reverse{SocketAddress("127.0.0.1:7001"), SocketAddress("127.0.0.1:7002")};
    const auto bound = clientBind(client.get(), "client1", reverse);
    ASSERT_TRUE(bound);
    EXPECT_EQ(0, resultCodeOf(*bound));
    api::ClientBindResponse response;
    ASSERT_TRUE(response.parse(*bound));
    ASSERT_TRUE(response.keepAliveOptions);
    // The probe count from the fixture's "{ 30, 5, 4 }": clients get the same keep-alive settings
    // as servers.
    EXPECT_EQ(4, response.keepAliveOptions->probeCount);
    EXPECT_TRUE(m_log.contains(QStringLiteral(
        "Successfully bound client client1 with tcpReverseEndpoints={ 127.0.0.1:7001, 127.0.0.1:7002 } (requested from %1)")
        .arg(client->localAddress().toString())));

    for (auto* server: {listening.get(), boundOnly.get()})
    {
        const auto indication = server->receive();
        ASSERT_TRUE(indication);
        EXPECT_EQ(vela::stun::MessageClass::indication, indication->header.messageClass);
        EXPECT_EQ(0xF0, indication->header.method);
        api::ConnectionRequestedEvent event;
        ASSERT_TRUE(event.parse(*indication));
        EXPECT_EQ(QByteArray("client1"), event.originatingPeerId);
        // Compared as a whole vector, so the order in which the client listed its endpoints has to
        // survive the way to the servers.
        EXPECT_EQ(reverse, event.tcpReverseEndpointList);
        EXPECT_EQ(8U, event.connectionMethods);
        // The flag marks the event as a client bind announcement; the session id checked next is
        // empty, as no connect session belongs to it.
        EXPECT_TRUE(event.isClientBindIndication);
        EXPECT_TRUE(event.connectSessionId.isEmpty());
        // The settings object has a type derived from the API's parameters. The cast selects the
        // base part, which is what the event transports.
        EXPECT_EQ(static_cast<const api::ConnectionParameters&>(m_settings->connectionParameters()), event.params);
    }

    auto peers = report();
    ASSERT_EQ(1U, peers.clients.size());
    EXPECT_EQ(client->localAddress().toString(), peers.clients.at("client1").connectionEndpoint);
    EXPECT_EQ((std::vector<QString>{"127.0.0.1:7001", "127.0.0.1:7002"}), peers.clients.at("client1").tcpReverseEndpoints);

    // Without reverse endpoints: badRequest, nothing changes.
    const auto refused = clientBind(client.get(), "client2", {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(4, resultCodeOf(*refused));

    // The client's entry is removed by a close handler on the server side. Checking without this
    // wait could read the log and the report before the handler has run.
    closeAndWait(client.get());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Client client1 has disconnected")));
    EXPECT_TRUE(report().clients.empty());
}

// The clients bind in the order b, a, but must be announced as a, b: the order follows the ids and
// not the time of binding. The server has not bound before, so a listen alone is enough to
// register it.
TEST_F(RegistryOverNetwork, listen_announces_bound_clients_in_id_order)
{
    auto clientB = connect();
    auto clientA = connect();
    ASSERT_TRUE(clientBind(clientB.get(), "b-client", {SocketAddress("127.0.0.1:2")}));
    ASSERT_TRUE(clientBind(clientA.get(), "a-client", {SocketAddress("127.0.0.1:1")}));

    auto server = connect();
    const auto listenMessage = [] {
        auto m = api::ListenRequest("sys", "srv").toMessage();
        m.insertIntegrity("sys", kSysKey);
        return m;
    }();
    // send() and receive() are used instead of request(), so that the test sees for itself in
    // which order the messages arrive.
    ASSERT_TRUE(server->send(listenMessage));

    // The listen response comes first, then one indication per client.
    const auto first = server->receive();
    ASSERT_TRUE(first);
    // The transaction id ties this message to the listen request, which an indication would not
    // match.
    EXPECT_EQ(listenMessage.header.transactionId, first->header.transactionId);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, first->header.messageClass);
    for (const char* expected: {"a-client", "b-client"})
    {
        const auto indication = server->receive();
        ASSERT_TRUE(indication);
        api::ConnectionRequestedEvent event;
        ASSERT_TRUE(event.parse(*indication));
        EXPECT_EQ(QByteArray(expected), event.originatingPeerId);
    }
}

// One server identity moves from connection A to B and later to C. The entry belongs to the latest
// connection, so the close of an older one must not remove it, while the close of the current one
// must.
TEST_F(RegistryOverNetwork, server_entry_follows_its_latest_connection)
{
    auto connectionA = connect();
    auto connectionB = connect();
    ASSERT_TRUE(bind(connectionA.get(), "sys", "srv"));
    ASSERT_TRUE(listen(connectionA.get(), "sys", "srv"));
    // B takes the entry over while A is still open, which is the condition for the takeover log
    // line.
    ASSERT_TRUE(bind(connectionB.get(), "sys", "srv"));
    EXPECT_EQ(connectionB->localAddress().toString(), report().systems.at("sys").at("srv").connectionEndpoint);
    // A's connection is still open: the takeover is logged with both addresses.
    const QString takeover = QStringLiteral(
        "Peer srv.sys registered from %1 while its connection from %2 is still open; the new connection replaces it")
        .arg(connectionB->localAddress().toString(), connectionA->localAddress().toString());
    EXPECT_TRUE(m_log.contains(takeover));
    ASSERT_TRUE(listen(connectionB.get(), "sys", "srv"));
    // The count covers the whole test so far. A's bind and listen and B's bind and listen are four
    // registrations, but just B's bind changed the connection, so the line appears once.
    EXPECT_EQ(1, m_log.count(QStringLiteral("registered from"))) << "the same connection again is no takeover";

    // A's close handler leaves the entry alone: it is on B now (and still listening).
    closeAndWait(connectionA.get());
    EXPECT_EQ(api::GetConnectionStateResponse::State::listening, connectionState(connectionB.get(), "sys", "srv"));
    EXPECT_FALSE(m_log.contains(QStringLiteral("Peer srv.sys has disconnected")));

    closeAndWait(connectionB.get());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Peer srv.sys has disconnected")));
    EXPECT_TRUE(report().systems.empty());

    // Registered again on a new connection with bind only: not listening any more.
    auto connectionC = connect();
    ASSERT_TRUE(bind(connectionC.get(), "sys", "srv"));
    EXPECT_EQ(api::GetConnectionStateResponse::State::notListening, connectionState(connectionC.get(), "sys", "srv"));
    EXPECT_EQ(1, m_log.count(QStringLiteral("registered from"))) << "the old connections were closed";
}

// A host name joins server and system id with a dot, so an id that contains dots could be split in
// the wrong place. "srv.a" listens and "srv.b" does not: a lookup that stopped at "srv" would give
// both the same answer.
TEST_F(RegistryOverNetwork, connection_state_is_found_by_identity_also_with_dots_in_ids)
{
    const struct { QByteArray serverId; bool listens; } cases[] = {
        {"srv.a", true},
        {"srv.b", false},
        {"x.y.z", true},
        {"plain", true},
    };
    // Holds the connections open through the second loop, as a closed one would lose its entry.
    std::vector<std::unique_ptr<StunTcpTestClient>> servers;
    for (const auto& c: cases)
    {
        servers.push_back(connect());
        ASSERT_TRUE(bind(servers.back().get(), "sys", c.serverId));
        if (c.listens)
        {
            ASSERT_TRUE(listen(servers.back().get(), "sys", c.serverId));
        }
    }
    // A separate pass, so that the queries run while all four servers are registered and could be
    // mixed up.
    for (std::size_t i = 0; i < servers.size(); ++i)
    {
        EXPECT_EQ(cases[i].listens
                ? api::GetConnectionStateResponse::State::listening
                : api::GetConnectionStateResponse::State::notListening,
            connectionState(servers[i].get(), "sys", cases[i].serverId))
            << cases[i].serverId.toStdString();
    }
}

// The client counterpart of the server test: "client" moves from connection A to B, and B also
// carries a second id. Closing a connection must remove all ids that still belong to it, and no
// others.
TEST_F(RegistryOverNetwork, client_entry_follows_its_latest_connection)
{
    auto connectionA = connect();
    auto connectionB = connect();
    ASSERT_TRUE(clientBind(connectionA.get(), "client", {SocketAddress("127.0.0.1:1")}));
    // A repeated bind on one connection must not lead to a second disconnect; the count near the
    // end of the test would show it.
    ASSERT_TRUE(clientBind(connectionA.get(), "client", {SocketAddress("127.0.0.1:1")}));
    ASSERT_TRUE(clientBind(connectionB.get(), "client", {SocketAddress("127.0.0.1:2")}));

    closeAndWait(connectionA.get());
    ASSERT_TRUE(clientBind(connectionB.get(), "other", {SocketAddress("127.0.0.1:3")}));
    auto peers = report();
    ASSERT_EQ(1U, peers.clients.count("client"));
    EXPECT_EQ((std::vector<QString>{"127.0.0.1:2"}), peers.clients.at("client").tcpReverseEndpoints);

    closeAndWait(connectionB.get());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Client other has disconnected")));
    // Exactly one: A's close logs nothing for "client" since the entry was on B by then, and B's
    // close logs it once.
    EXPECT_EQ(1, m_log.count(QStringLiteral("Client client has disconnected")));
    EXPECT_TRUE(report().clients.empty());
}

// Resolves a system name to its hosts and a host name to its endpoints, asked by a client that has
// not bound itself and does not sign. The server "b" binds first, so the sorted answer cannot stem
// from the order of registration.
TEST_F(RegistryOverNetwork, resolves_domains_and_host_names)
{
    auto serverB = connect();
    auto serverA = connect();
    const std::vector<SocketAddress> endpoints{SocketAddress("192.0.2.1:1")};
    ASSERT_TRUE(bind(serverB.get(), "sys", "b", &endpoints));
    ASSERT_TRUE(bind(serverA.get(), "sys", "a", &endpoints));
    auto client = connect();

    api::ResolveDomainRequest domainRequest;
    domainRequest.domainName = "sys";
    auto answer = client->request(domainRequest.toMessage());
    ASSERT_TRUE(answer);
    api::ResolveDomainResponse domain;
    ASSERT_TRUE(domain.parse(*answer));
    EXPECT_EQ((std::vector<QByteArray>{"a.sys", "b.sys"}), domain.hostNames);

    // A mere prefix of "sys" must not match.
    domainRequest.domainName = "sy";
    answer = client->request(domainRequest.toMessage());
    ASSERT_TRUE(answer);
    EXPECT_EQ(5, resultCodeOf(*answer));
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer->header.messageClass);

    // Returns the result code, or -1 when no response came. The lambda returns a value, so EXPECT
    // with an explicit return is used: ASSERT_* needs a void function. Callers that expect an
    // error pass null, which skips parsing the record.
    const auto resolvePeer =
        [&](const QByteArray& hostName, api::ResolvePeerResponse* out) -> int
        {
            api::ResolvePeerRequest request;
            request.hostName = hostName;
            const auto response = client->request(request.toMessage());
            EXPECT_TRUE(response);
            if (!response)
                return -1;
            if (out)
            {
                EXPECT_TRUE(out->parse(*response));
            }
            return resultCodeOf(*response);
        };

    api::ResolvePeerResponse peer;
    ASSERT_EQ(0, resolvePeer("b.sys", &peer));
    EXPECT_EQ(endpoints, peer.endpoints);
    // The endpoints are known from the bind, but connection methods are offered once the server
    // listens. The same host gives 5 after the listen below.
    EXPECT_EQ(0U, peer.connectionMethods) << "not listening";

    ASSERT_TRUE(listen(serverB.get(), "sys", "b"));
    ASSERT_EQ(0, resolvePeer("b.sys", &peer));
    EXPECT_EQ(5U, peer.connectionMethods);
    EXPECT_TRUE(m_log.contains(QStringLiteral(
        "Successfully resolved host b.sys<{ local, listening, endpoints={ 192.0.2.1:1 }, methods={ udpHolePunching } }>")));

    // Here "b" listens and "a" does not, so 0 methods proves that "a" was picked.
    ASSERT_EQ(0, resolvePeer("sys", &peer)); // the smallest server id: a, not listening
    EXPECT_EQ(0U, peer.connectionMethods);
    EXPECT_EQ(5, resolvePeer("c.sys", nullptr));
    // "a" and "b" both exist in "sys", yet "a.b" is taken as one server id and is not found.
    EXPECT_EQ(5, resolvePeer("a.b.sys", nullptr));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Could not resolve host c.sys. client address: %1")
        .arg(client->localAddress().toString())));
}

// Sends a ping request with three endpoints, of which one reaches the right server. The two others
// cover the ways to fail: a server that answers with another id, and an address where nobody
// answers.
TEST_F(RegistryOverNetwork, ping_reports_the_endpoints_where_the_server_answered)
{
    const KwUuid serverGuid = KwUuid::createUuid();
    PingHttpServer rightServer(serverGuid);
    PingHttpServer otherServer(KwUuid::createUuid());
    SocketAddress nobody;
    {
        // Has the right id on purpose, so a mismatch cannot be why its address is left out. The
        // block ends its life before the ping is sent; just the address stays.
        PingHttpServer gone(serverGuid);
        nobody = gone.address();
    }

    auto server = connect();
    // The right address is last, so the two failures before it must not end the check early.
    const std::vector<SocketAddress> endpoints{otherServer.address(), nobody, rightServer.address()};
    const QByteArray serverId = serverGuid.toSimpleByteArray();
    const auto response = server->request(signedRequest(api::MethodType::ping, "sys", serverId, &endpoints));
    ASSERT_TRUE(response);
    EXPECT_EQ(vela::stun::MessageClass::successResponse, response->header.messageClass);
    // Unlike bind and listen, a successful ping answers with the endpoint list and no result code,
    // so resultCodeOf() would give -1 here.
    EXPECT_FALSE(response->hasAttribute(vela::stun::extension::attrs::ResultCode::kType));
    const auto list = response->getAttribute<PublicEndpointList>();
    ASSERT_TRUE(list);
    EXPECT_EQ(std::vector<SocketAddress>{rightServer.address()}, list->get());

    // Not signed with the system's key: refused before any check.
    auto unsigned_ = serverRequest(api::MethodType::ping, "sys", serverId);
    unsigned_.newAttribute<PublicEndpointList>(endpoints);
    const auto refused = server->request(unsigned_);
    ASSERT_TRUE(refused);
    EXPECT_EQ(3, resultCodeOf(*refused));
}

} // namespace vela::hpm::test
