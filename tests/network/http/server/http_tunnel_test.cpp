/*
 * Runs a real HTTP server on a local port and checks the change from HTTP to a raw byte stream. A
 * request for "/tunnel" with the right Upgrade token gets 101, after which the handler gives the
 * connection's socket to the fixture through the `m_tunnelled` promise. The test moves it to
 * `m_socket` and talks to the raw client through it. With a wrong token, the connection has to
 * remain usable for HTTP.
 */
#include <future>

#include <gtest/gtest.h>

#include "network/http/server/handler/create_tunnel_handler.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/http_stream_socket_server.h"
#include "tests/platform/http/test_http_client_socket.h"

namespace vela_http::test {

namespace http = boost::beast::http;
using vela::network::AbstractStreamSocket;

/** The socket taken out by the tunnel handler reads the bytes that came after the HTTP head. */
class HttpTunnel: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dispatcher.registerRequestProcessor<server::handler::CreateTunnelHandler<void>>(
            "/tunnel",
            [this]()
            {
                // The factory and the handler's callback both capture the fixture, so the server
                // has to be gone before the fixture is.
                return std::make_unique<server::handler::CreateTunnelHandler<void>>(
                    "ECHO/1",
                    [this](std::unique_ptr<AbstractStreamSocket> socket)
                    {
                        // A promise accepts one value, so a test can open one tunnel only; a
                        // second set_value() would throw.
                        m_tunnelled.set_value(std::move(socket));
                    });
            });
        m_server = std::make_unique<HttpStreamSocketServer>(nullptr, &m_dispatcher);
        ASSERT_TRUE(m_server->bind(vela::network::SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(128));
    }

    void TearDown() override
    {
        // Stops the socket before the members are destroyed. `m_buffer` is destroyed before
        // `m_socket`, so a read still pending then would use a dead buffer. The socket is null in
        // a test that opens no tunnel.
        if (m_socket)
            m_socket->pleaseStopSync();
        m_server.reset();
    }

    /** Reads from the tunnelled socket until `count` bytes have come. */
    QByteArray readFromTunnel(std::size_t count)
    {
        QByteArray received;
        while ((std::size_t) received.size() < count)
        {
            std::promise<bool> done;
            // Emptied before each read so that earlier bytes are not added to `received` twice;
            // the reserve provides room to read into.
            m_buffer.resize(0);
            m_buffer.reserve(4096);
            m_socket->readSomeAsync(&m_buffer,
                [&done](SystemError::ErrorCode code, std::size_t bytes)
                {
                    done.set_value(code == SystemError::noError && bytes > 0);
                });
            // Waiting here also keeps `done` alive until the callback has used it. An error or end
            // of stream ends the loop, and the caller gets fewer bytes.
            if (!done.get_future().get())
                break;
            received += m_buffer;
        }
        return received;
    }

    MessageDispatcher m_dispatcher;
    std::unique_ptr<HttpStreamSocketServer> m_server;
    std::promise<std::unique_ptr<AbstractStreamSocket>> m_tunnelled;
    std::unique_ptr<AbstractStreamSocket> m_socket;
    QByteArray m_buffer;
};

TEST_F(HttpTunnel, bytes_in_the_same_packet_as_the_head_are_not_lost)
{
    RawClient client(m_server->getLocalAddress());
    // Head and payload go out in one send, so the server can read tunnel bytes together with the
    // HTTP head.
    client.send("GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: ECHO/1\r\nConnection: Upgrade\r\n\r\n"
        "first bytes");
    http::response<http::string_body> response;
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(101, response.result_int());
    EXPECT_EQ("ECHO/1", response[http::field::upgrade]);

    auto future = m_tunnelled.get_future();
    // The client may see the 101 before the socket is handed over, so the test waits for it.
    m_socket = future.get();
    ASSERT_TRUE(m_socket);
    client.send(" and more");
    // 20 is the 11 bytes of "first bytes" plus the 9 of " and more"; the comparison also proves
    // their order.
    EXPECT_EQ("first bytes and more", readFromTunnel(20));

    // And the other direction: the client reads raw bytes, no HTTP any more.
    std::promise<void> sent;
    const QByteArray reply = "raw reply";
    m_socket->sendAsync(reply, [&sent](SystemError::ErrorCode, std::size_t) { sent.set_value(); });
    sent.get_future().wait();
    EXPECT_EQ(reply, client.readExactly((std::size_t) reply.size()));
}

TEST_F(HttpTunnel, wrong_protocol_gets_400_and_stays_http)
{
    RawClient client(m_server->getLocalAddress());
    client.send("GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: echo/1\r\n\r\n");
    http::response<http::string_body> response;
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(400, response.result_int());
    EXPECT_TRUE(response.keep_alive());

    // The second request uses the same connection. Its 404 comes from the missing handler and
    // shows that HTTP parsing still works after the refused upgrade.
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(404, response.result_int());
}

} // namespace vela_http::test
