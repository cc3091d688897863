/*
 * Checks over real TCP and UDP clients how many client binds the registry accepts and how long
 * those made over UDP last. The base fixture passes settings on to RegistryOverNetwork and adds a
 * UDP bind and a TCP connection from a chosen local address; the two fixtures derived from it
 * differ only in their settings. One test fills the caps in an order that makes one of them refuse
 * at a time. The other lets UDP binds run out and then checks that a newly listening server hears
 * only of the TCP client that is left. Results are read from answers, log lines, counters and the
 * registry's report.
 */
#include <gtest/gtest.h>

#include "tests/platform/stun/server/stun_test_client.h"
#include "tests/src/registry/registry_network_fixture.h"

namespace vela::hpm::test {

namespace {

using vela::stun::test::UdpTestClient;

/** The registry over TCP and UDP, with settings of the test's own. */
class ClientBindOverNetwork: public RegistryOverNetwork
{
protected:
    explicit ClientBindOverNetwork(std::vector<const char*> settings): RegistryOverNetwork(std::move(settings)) {}

    /** clientBind over UDP from `client`; the answer with the request's transaction id. */
    boost::optional<vela::stun::Message> udpClientBind(
        UdpTestClient* client, const QByteArray& clientId, std::vector<SocketAddress> endpoints)
    {
        api::ClientBindRequest request;
        request.originatingPeerId = clientId;
        request.tcpReverseEndpoints = std::move(endpoints);
        const auto message = request.toMessage();
        if (!client->sendTo(message, udpAddress()))
            return boost::none;
        // Skips datagrams that answer some other request on this socket and gives up once
        // receive() returns nothing.
        while (auto answer = client->receive())
        {
            if (answer->header.transactionId == message.header.transactionId)
                return answer;
        }
        return boost::none;
    }

    // Port 0 in localAddress lets the system choose the port. A failed connect is only recorded as
    // a test failure, since ASSERT can't be used in a function that returns a value; the caller
    // still gets a client.
    std::unique_ptr<StunTcpTestClient> connectFrom(const char* localAddress)
    {
        auto client = std::make_unique<StunTcpTestClient>();
        EXPECT_TRUE(client->connect(m_stunServer->getLocalAddress(), SocketAddress(QString::fromLatin1(localAddress))));
        return client;
    }
};

// The caps grow from connection to address to total, so each can be reached while the wider ones
// still have room.
class ClientBindLimits: public ClientBindOverNetwork
{
protected:
    ClientBindLimits():
        ClientBindOverNetwork({
            "-stun/maxBoundClientsPerConnection", "2",
            "-stun/maxBoundClientsPerAddress", "3",
            "-stun/maxBoundClients", "4"})
    {
    }
};

// The lifetime has to be long enough for three binds in a row and short enough to wait for.
class UdpClientBindExpiry: public ClientBindOverNetwork
{
protected:
    UdpClientBindExpiry(): ClientBindOverNetwork({"-stun/udpClientBindLifetime", "1500ms"}) {}
};

} // namespace

// The rows build on each other: each one relies on the binds accepted before it, so moving or
// removing one changes which cap answers later.
TEST_F(ClientBindLimits, each_cap_refuses_with_its_reason_and_counts)
{
    UdpTestClient udp1;
    UdpTestClient udp2;
    auto tcp1 = connect();
    auto tcp2 = connectFrom("127.0.0.2:0"); //< another source address
    ASSERT_TRUE(udpAddress().port() != 0);

    constexpr char kOk[] = "";
    const char* const perConnection = PeerRegistrator::kPerConnectionLimitReason;
    const char* const perAddress = PeerRegistrator::kPerAddressLimitReason;
    const char* const total = PeerRegistrator::kTotalLimitReason;
    // One of udp and tcp is set and the other is null; run() picks the transport by testing udp.
    struct Case
    {
        UdpTestClient* udp; //< or over TCP:
        StunTcpTestClient* tcp;
        QByteArray clientId;
        const char* reason; //< empty: bound
    };
    // A lambda, so that it can be used again after the loop; a failed ASSERT in it ends only the
    // current case.
    const auto run =
        [&](const Case& c)
        {
            SCOPED_TRACE(c.clientId.toStdString());
            const std::vector<SocketAddress> endpoints{SocketAddress("127.0.0.1:7001")};
            const auto answer = c.udp
                ? udpClientBind(c.udp, c.clientId, endpoints)
                : clientBind(c.tcp, c.clientId, endpoints);
            ASSERT_TRUE(answer);
            if (c.reason[0] == '\0')
            {
                EXPECT_EQ(vela::stun::MessageClass::successResponse, answer->header.messageClass);
                EXPECT_EQ(0, resultCodeOf(*answer));
                return;
            }
            // Compares pointers, not text. This works because the rows are filled from the same
            // local variables.
            const bool isTotal = c.reason == total;
            EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer->header.messageClass);
            // The total cap answers with result code 6 and error 500, the two narrower caps with 4
            // and 400.
            EXPECT_EQ(isTotal ? 6 : 4, resultCodeOf(*answer));
            EXPECT_EQ(isTotal ? 500 : 400, errorCodeOf(*answer));
            EXPECT_EQ(QByteArray(c.reason), reasonOf(*answer));
            EXPECT_TRUE(m_log.contains(QStringLiteral("Reject client bind of %1 (requested from %2): %3").arg(
                QString::fromUtf8(c.clientId),
                c.udp ? c.udp->localAddress().toString() : c.tcp->localAddress().toString(),
                QString::fromLatin1(c.reason))));
        };

    const Case cases[] = {
        {&udp1, nullptr, "u1", kOk},
        {&udp1, nullptr, "u2", kOk},
        {&udp1, nullptr, "u3", perConnection}, //< one UDP sender is one connection
        {&udp1, nullptr, "u1", kOk}, //< binding again takes no more
        {nullptr, tcp1.get(), "t1", kOk}, //< 127.0.0.1 holds three now
        {nullptr, tcp1.get(), "t2", perAddress},
        {&udp2, nullptr, "v1", perAddress}, //< another port of the same address
        {nullptr, tcp2.get(), "w1", kOk}, //< four in all
        {nullptr, tcp2.get(), "w2", total},
    };
    for (const auto& c: cases)
        run(c);
    // u3 was refused per connection, t2 and v1 per address, w2 in total.
    EXPECT_EQ(1U, m_registrator->clientBindsRefusedPerConnection());
    EXPECT_EQ(2U, m_registrator->clientBindsRefusedPerAddress());
    EXPECT_EQ(1U, m_registrator->clientBindsRefusedInTotal());
    auto peers = report();
    // The accepted ones are u1, u2, t1 and w1; binding u1 twice left one entry.
    EXPECT_EQ(4U, peers.clients.size());
    EXPECT_EQ(udp1.localAddress().toString(), peers.clients.at("u1").connectionEndpoint);
    EXPECT_EQ(tcp2->localAddress().toString(), peers.clients.at("w1").connectionEndpoint);

    // A closed connection gives its entries back to every cap.
    closeAndWait(tcp1.get());
    // Without t1 the address holds 2 and the registry 3, so the v1 refused above now fits under
    // both caps.
    run({&udp2, nullptr, "v1", kOk});
    peers = report();
    EXPECT_EQ(4U, peers.clients.size());
    EXPECT_EQ(0U, peers.clients.count("t1"));
    EXPECT_EQ(udp2.localAddress().toString(), peers.clients.at("v1").connectionEndpoint);
}

// Expiry counts from a sender's last bind and covers all its entries: A binds before and after B,
// so b1 must go before a1, although a1 is older.
TEST_F(UdpClientBindExpiry, udp_senders_expire_after_their_last_bind_and_listeners_hear_only_of_live_entries)
{
    UdpTestClient senderA;
    UdpTestClient senderB;
    // Bound over TCP, so the lifetime doesn't apply to it; it is the entry that must survive to
    // the end.
    auto tcpClient = connect();
    ASSERT_TRUE(clientBind(tcpClient.get(), "tcp-client", {SocketAddress("127.0.0.1:7001")}));
    const struct { UdpTestClient* sender; const char* clientId; } binds[] = {
        {&senderA, "a1"},
        {&senderB, "b1"},
        {&senderA, "a2"}, //< A's entries, a1 included, live on from here
    };
    for (const auto& bind: binds)
    {
        const auto bound = udpClientBind(bind.sender, bind.clientId, {SocketAddress("127.0.0.1:7002")});
        ASSERT_TRUE(bound);
        EXPECT_EQ(0, resultCodeOf(*bound));
        EXPECT_TRUE(m_log.contains(QStringLiteral(
            "Successfully bound client %1 with tcpReverseEndpoints={ 127.0.0.1:7002 } (requested from %2)")
            .arg(QString::fromLatin1(bind.clientId), bind.sender->localAddress().toString())));
    }
    // If an entry had already run out, a1 might have gone before a2 could renew it, and the order
    // checked below would mean nothing.
    ASSERT_FALSE(m_log.contains(QStringLiteral("has expired")))
        << "the binds took longer than the lifetime; nothing can be told from the order";
    EXPECT_EQ(senderB.localAddress().toString(), report().clients.at("b1").connectionEndpoint);

    // Forgotten with no request to trigger it: B first, then both of A's entries; the TCP one stays.
    const auto expiredLine =
        [](const char* clientId, const UdpTestClient& sender)
        {
            return QStringLiteral("Client %1 bound over UDP from %2 has expired")
                .arg(QString::fromLatin1(clientId), sender.localAddress().toString());
        };
    // A's entries run out last, so once both of its lines are there, b1's must be too and needs no
    // wait of its own.
    ASSERT_TRUE(m_log.waitFor(expiredLine("a1", senderA)));
    ASSERT_TRUE(m_log.waitFor(expiredLine("a2", senderA)));
    const QList<QString> lines = m_log.lines();
    // Gives the index of the first line that contains the text, or -1 if there is none.
    const auto lineOf =
        [&lines](const QString& text)
        {
            for (int i = 0; i < lines.size(); ++i)
            {
                if (lines[i].contains(text))
                    return i;
            }
            return -1;
        };
    // Needed beside the comparison below, which a missing line would pass, as -1 is less than any
    // index.
    EXPECT_NE(-1, lineOf(expiredLine("b1", senderB)));
    EXPECT_LT(lineOf(expiredLine("b1", senderB)), lineOf(expiredLine("a1", senderA)));
    // a1, a2 and b1.
    EXPECT_EQ(3U, m_registrator->udpClientBindsExpired());
    EXPECT_EQ(1U, m_registrator->boundClientCount());
    const auto peers = report();
    EXPECT_EQ(1U, peers.clients.size());
    EXPECT_EQ(1U, peers.clients.count("tcp-client"));

    // A server that listens now hears of the live entry only.
    auto server = connect();
    auto listenMessage = api::ListenRequest("sys", "srv").toMessage();
    // Added once the request is complete, since the integrity value covers the content before it.
    listenMessage.insertIntegrity("sys", kSysKey);
    const auto listened = server->request(listenMessage);
    ASSERT_TRUE(listened);
    EXPECT_EQ(0, resultCodeOf(*listened));
    // Listening makes the registry announce bound clients to the server; this first indication
    // must name the TCP client, and no second one may follow for an expired entry.
    const auto indication = server->receive();
    ASSERT_TRUE(indication);
    api::ConnectionRequestedEvent event;
    ASSERT_TRUE(event.parse(*indication));
    EXPECT_EQ(QByteArray("tcp-client"), event.originatingPeerId);
    // Indications go out right behind the listen answer: none is left before the next answer.
    EXPECT_EQ(api::GetConnectionStateResponse::State::listening, connectionState(server.get(), "sys", "srv"));
    EXPECT_TRUE(server->pending().empty());
}

} // namespace vela::hpm::test
