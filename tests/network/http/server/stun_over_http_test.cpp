/*
 * Checks STUN carried over an upgraded HTTP connection, from a raw client through a real HTTP
 * server to the STUN dispatcher. `m_tunnel` registers its path in the HTTP dispatcher; after the
 * 101 response the same connection carries binary STUN messages, which the helpers read and
 * compare with the request. The HTTP server and the tunnel server have separate lifetimes, and the
 * last test destroys the second while the first keeps running.
 */
#include "platform/stun/server/stun_over_http_server.h"

#include <gtest/gtest.h>

#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "platform/stun/message_parser.h"
#include "tests/platform/http/test_http_client_socket.h"

namespace vela::stun::test {

namespace http = boost::beast::http;
using vela_http::test::RawClient;

class StunOverHttp: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_tunnel = std::make_unique<StunOverHttpServer>(&m_stunDispatcher);
        // The path is registered before the server listens, so no client can connect and find it
        // missing.
        m_tunnel->setupHttpTunneling(&m_httpDispatcher, "/mediator/stun_tunnel");
        m_httpServer = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &m_httpDispatcher);
        ASSERT_TRUE(m_httpServer->bind(network::SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_httpServer->listen(128));
    }

    static QByteArray upgradeRequest(const QByteArray& protocol)
    {
        return "GET /mediator/stun_tunnel HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: "
            + protocol + "\r\n\r\n";
    }

    /** Reads one STUN message from the raw connection. */
    static Message readStunMessage(RawClient* client)
    {
        // A STUN header has a fixed 20 bytes and states the length of what follows. The stream has
        // no other message borders, so the header must be read first: a total size of 32, for
        // example, leads to a second read of 12 bytes.
        QByteArray data = client->readExactly(20);
        QString error;
        const std::size_t size = MessageParser::messageSizeFromHeader(data.constData(), &error);
        EXPECT_GE(size, 20u) << error.toStdString();
        // Guards the unsigned subtraction: a size below 20, already reported by the check above,
        // would otherwise wrap to a huge count.
        if (size > 20)
            data += client->readExactly(size - 20);
        Message message;
        EXPECT_TRUE(MessageParser::parseDatagram(data, &message, &error)) << error.toStdString();
        return message;
    }

    static void expectBindingResponse(const Message& response, const Message& request)
    {
        EXPECT_EQ(MessageClass::successResponse, response.header.messageClass);
        EXPECT_EQ(kBindingMethod, response.header.method);
        // The transaction id ties the answer to its request, so a late answer to an earlier one
        // would not pass.
        EXPECT_EQ(request.header.transactionId, response.header.transactionId);
        const auto* mapped = response.getAttribute<attrs::XorMappedAddress>();
        // Leaves only this helper when the attribute is missing, which avoids the null access
        // below; the calling test goes on.
        ASSERT_NE(nullptr, mapped);
        // The client connects over loopback, so this is the address the server sees. The port is
        // not compared.
        EXPECT_EQ("127.0.0.1", mapped->address().address().toString());
    }

    // Members are destroyed in reverse order, so the HTTP server and the tunnel go before the two
    // dispatchers they were given pointers to. Keep the dispatchers first.
    MessageDispatcher m_stunDispatcher;
    vela_http::MessageDispatcher m_httpDispatcher;
    std::unique_ptr<StunOverHttpServer> m_tunnel;
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_httpServer;
};

TEST_F(StunOverHttp, binding_requests_after_upgrade_and_in_the_same_packet_are_answered)
{
    // The first pass sends the STUN request after reading the 101, the second appends it to the
    // HTTP head. Both must give the same answers, so bytes read along with the head have to reach
    // the STUN side.
    for (const bool samePacket: {false, true})
    {
        RawClient client(m_httpServer->getLocalAddress());
        const Message first(Header(MessageClass::request, kBindingMethod));
        if (samePacket)
            client.send(upgradeRequest(StunOverHttpServer::kStunProtocolName) + first.serialize());
        else
            client.send(upgradeRequest(StunOverHttpServer::kStunProtocolName));

        http::response<http::string_body> response;
        ASSERT_TRUE(client.readResponse(&response)) << samePacket;
        EXPECT_EQ(101, response.result_int());
        EXPECT_EQ("STUN/rfc5389", response[http::field::upgrade]);

        if (!samePacket)
            client.send(first.serialize());
        expectBindingResponse(readStunMessage(&client), first);

        // The tunnel goes on carrying STUN.
        const Message second(Header(MessageClass::request, kBindingMethod));
        client.send(second.serialize());
        expectBindingResponse(readStunMessage(&client), second);
        // Only a lower bound, so a connection remaining from the first pass cannot fail the
        // second.
        EXPECT_GE(m_tunnel->connectionCount(), 1u) << "the tunnel server holds the connection";
    }
}

TEST_F(StunOverHttp, wrong_upgrade_token_is_refused_and_server_stop_closes_tunnels)
{
    RawClient refused(m_httpServer->getLocalAddress());
    // Differs from the accepted token in letter case alone.
    refused.send(upgradeRequest("stun/RFC5389"));
    http::response<http::string_body> response;
    ASSERT_TRUE(refused.readResponse(&response));
    EXPECT_EQ(400, response.result_int());

    RawClient tunnelled(m_httpServer->getLocalAddress());
    tunnelled.send(upgradeRequest(StunOverHttpServer::kStunProtocolName));
    ASSERT_TRUE(tunnelled.readResponse(&response));
    EXPECT_EQ(101, response.result_int());
    const Message request(Header(MessageClass::request, kBindingMethod));
    tunnelled.send(request.serialize());
    // A full exchange before the stop proves that the tunnel is really established, so the close
    // seen later is that of a working STUN connection.
    expectBindingResponse(readStunMessage(&tunnelled), request);

    // Destroys only the STUN side. The HTTP server still runs and its dispatcher keeps the tunnel
    // path, which is why the late request below still gets 101.
    m_tunnel.reset();
    EXPECT_TRUE(tunnelled.waitForClose());

    // A tunnel requested after the STUN side is gone is answered and then closed at once.
    RawClient late(m_httpServer->getLocalAddress());
    late.send(upgradeRequest(StunOverHttpServer::kStunProtocolName));
    ASSERT_TRUE(late.readResponse(&response));
    EXPECT_EQ(101, response.result_int());
    EXPECT_TRUE(late.waitForClose());
}

} // namespace vela::stun::test
