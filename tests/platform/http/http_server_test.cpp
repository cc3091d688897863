/*
 * Tests the HTTP server through raw client sockets, which lets a test send exact bytes: pipelined,
 * malformed or unfinished requests. The dispatcher makes an EchoHandler for the path, and the
 * handler completes either inside processRequest() or from a thread of its own. The tests then
 * read the responses from the socket in order and check whether the server keeps or closes the
 * connection. Most of them call start() first, with limits where needed. The completing threads
 * may outlive the server, and TearDown() joins them after it is gone.
 */
#include "platform/http/http_stream_socket_server.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "network/connection_server/multi_address_server.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/buffer_source.h"
#include "platform/utils/mutex.h"
#include "tests/platform/http/test_http_client_socket.h"
#include "tests/support/log_capture.h"

namespace vela_http::test {

namespace http = boost::beast::http;
using vela::network::SocketAddress;

namespace {

/** Answers "<method> <path> <body>" as text/plain, from the connection's thread or another one. */
class EchoHandler: public AbstractHttpRequestHandler
{
public:
    // The mutex must be given whenever the vector is, because the asynchronous branch locks it
    // without a check.
    explicit EchoHandler(std::vector<std::thread>* threads = nullptr, KwMutex* mutex = nullptr):
        m_threads(threads), m_mutex(mutex)
    {
    }

protected:
    void processRequest(
        HttpServerConnection*, vela::utils::stree::ResourceContainer, Request request, Response* response,
        RequestProcessedHandler completion) override
    {
        response->headers.emplace("X-Echo", "1");
        QByteArray text = request.method + ' ' + request.url.path().toUtf8() + ' ' + request.messageBody;
        // The closure owns the completion and the text, so it needs nothing from this handler or
        // from the request if it runs after processRequest() has returned.
        auto complete =
            [completion = std::move(completion), text = std::move(text)]() mutable
            {
                completion(RequestResult(
                    StatusCode::ok, std::make_unique<BufferSource>("text/plain", text)));
            };
        if (m_threads)
        {
            // The lock covers only the change to the vector. The new thread does not take it and
            // may complete the request before processRequest() has returned.
            KwMutexLocker lock(m_mutex);
            m_threads->emplace_back(std::move(complete)); //< completes from a thread of its own
        }
        else
            complete();
    }

private:
    std::vector<std::thread>* m_threads; //< where asynchronous completions run, or null
    KwMutex* m_mutex; //< guards m_threads
};

} // namespace

class HttpServer: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dispatcher.registerRequestProcessor<EchoHandler>(
            "/echo", []() { return std::make_unique<EchoHandler>(); });
        m_dispatcher.registerRequestProcessor<EchoHandler>(
            "/async", [this]() { return std::make_unique<EchoHandler>(&m_threads, &m_mutex); });
        // Registered for GET alone. The tests expect HEAD to be served by it too, and POST to get
        // a 404.
        m_dispatcher.registerRequestProcessor<EchoHandler>(
            "/get-only", []() { return std::make_unique<EchoHandler>(); }, Method::kGet);
    }

    // Once the server is gone no handler can add a thread, so the loop needs no lock. The threads
    // must be joined, because destroying a joinable std::thread terminates the program.
    void TearDown() override
    {
        m_server.reset();
        for (auto& thread: m_threads)
            thread.join();
    }

    // Kept out of SetUp() so that a test can choose its limits, which are set before the server
    // listens. A failed ASSERT here leaves only this method, and the test itself goes on.
    void start(ConnectionLimits limits = ConnectionLimits())
    {
        m_server = std::make_unique<HttpStreamSocketServer>(nullptr, &m_dispatcher);
        m_server->setConnectionLimits(limits);
        ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(128));
        m_address = m_server->getLocalAddress();
    }

    // Declared before m_server, which holds its address, so that it is destroyed after the server.
    MessageDispatcher m_dispatcher;
    KwMutex m_mutex;
    std::vector<std::thread> m_threads;
    std::unique_ptr<HttpStreamSocketServer> m_server;
    SocketAddress m_address;
};

TEST_F(HttpServer, keep_alive_and_pipelined_requests_are_answered_in_order)
{
    start();
    RawClient client(m_address);
    QByteArray requests;
    for (int i = 0; i < 5; ++i)
    {
        const QByteArray path = i % 2 ? "/async" : "/echo";
        const QByteArray body = QByteArray::number(i);
        // For i = 3 this makes a POST to /async with Content-Length 1 and the body "3". The number
        // in the body later shows which request an answer belongs to.
        requests += "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // All five go out in one piece, so the server can have the later requests before it has
    // answered the earlier ones.
    client.send(requests);
    for (int i = 0; i < 5; ++i)
    {
        http::response<http::string_body> response;
        // Answers 1 and 3 come from other threads and may be ready later than the one that follows
        // them, yet they must be sent in the order of the requests.
        ASSERT_TRUE(client.readResponse(&response)) << i;
        EXPECT_EQ(200, response.result_int());
        const std::string path = i % 2 ? "/async" : "/echo";
        EXPECT_EQ("POST " + path + " " + std::to_string(i), response.body());
        EXPECT_EQ("1", response["X-Echo"]);
        EXPECT_EQ("text/plain", response[http::field::content_type]);
        EXPECT_TRUE(response.keep_alive());
    }

    // The same connection goes on serving, and "Connection: close" ends it after the answer.
    client.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    http::response<http::string_body> last;
    ASSERT_TRUE(client.readResponse(&last));
    // The text ends with a space because the handler puts one before the body, which is empty
    // here.
    EXPECT_EQ("GET /echo ", last.body());
    EXPECT_FALSE(last.keep_alive());
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(HttpServer, head_unknown_path_and_method_fallbacks)
{
    start();
    RawClient client(m_address);

    client.send("HEAD /get-only HTTP/1.1\r\nHost: x\r\n\r\n");
    http::response<http::string_body> head;
    // The reader has to know that this answers a HEAD request; otherwise it would wait for the 15
    // bytes the header announces.
    ASSERT_TRUE(client.readResponse(&head, /*head*/ true));
    EXPECT_EQ(200, head.result_int());
    // The handler still builds its text: 4 for the method, 9 for the path and 2 spaces make 15.
    EXPECT_EQ("15", head[http::field::content_length]) << "length of 'HEAD /get-only '";
    EXPECT_TRUE(head.body().empty());

    // Three requests in one piece on the connection that served the HEAD. Had its body been sent
    // after all, those bytes would stand in front of the first 404 and spoil the reading.
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\nPOST /get-only HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 0\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    http::response<http::string_body> response;
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(404, response.result_int());
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(404, response.result_int()) << "GET-only path, POST request";
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(200, response.result_int()) << "the body of the HEAD answer was not sent";
}

TEST_F(HttpServer, bad_requests_and_limits_are_answered_and_closed)
{
    ConnectionLimits limits;
    limits.maxHeaderSize = 1024;
    limits.maxBodySize = 100;
    start(limits);

    struct Case
    {
        const char* name;
        QByteArray request;
        int status;
    };
    // The 2000-byte header exceeds 1024 and gives 431. A declared length of 101 exceeds 100 and
    // gives 413 although no body is sent, so the server must decide from the header. "zz" is not a
    // hexadecimal chunk size and gives 400, like the line that is no request at all.
    const Case cases[] = {
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"header size", "GET /echo HTTP/1.1\r\nX: " + QByteArray(2000, 'a') + "\r\n\r\n", 431},
        {"body size", "POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& item: cases)
    {
        // Each case needs a connection of its own, since the server closes it after the error. The
        // next case also shows that the server itself goes on serving.
        RawClient client(m_address);
        client.send(item.request);
        http::response<http::string_body> response;
        ASSERT_TRUE(client.readResponse(&response)) << item.name;
        EXPECT_EQ(item.status, response.result_int()) << item.name;
        EXPECT_FALSE(response.keep_alive()) << item.name;
        EXPECT_TRUE(client.waitForClose()) << item.name;
    }

    // The limits are inclusive.
    RawClient client(m_address);
    // A body of exactly 100 bytes, equal to maxBodySize, has to pass.
    client.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'z'));
    http::response<http::string_body> response;
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ(200, response.result_int());
}

TEST_F(HttpServer, client_that_never_finishes_its_head_is_disconnected)
{
    ConnectionLimits limits;
    limits.requestHeadTimeout = std::chrono::milliseconds(200);
    start(limits);
    // Capturing starts before the client connects, so the line about the deadline cannot be
    // missed.
    vela::test::LogCapture log;

    RawClient client(m_address);
    client.send("GET /echo HTTP/1.1\r\nHost: x\r\n"); //< and never the rest
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(log.waitFor("no complete request head within 200 ms"));

    // The deadline counts again from the end of each answer.
    RawClient keepAlive(m_address);
    // A complete request that does not ask for the connection to be closed, so after the answer it
    // is the server that must end the idle connection.
    keepAlive.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    http::response<http::string_body> response;
    ASSERT_TRUE(keepAlive.readResponse(&response));
    EXPECT_EQ(200, response.result_int());
    EXPECT_TRUE(keepAlive.waitForClose());
}

TEST_F(HttpServer, inactivity_timeout_closes_idle_connection)
{
    start();
    // start() has no way to set the inactivity timeout, so its server is replaced by one that gets
    // the timeout before it listens.
    m_server.reset();
    m_server = std::make_unique<HttpStreamSocketServer>(nullptr, &m_dispatcher);
    m_server->setConnectionInactivityTimeout(std::chrono::milliseconds(100));
    ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(m_server->listen(128));
    // Takes the address from the new server, because m_address still holds that of the one just
    // destroyed. The client sends nothing, which leaves the connection idle from the start.
    RawClient client(m_server->getLocalAddress());
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(HttpServer, server_destroyed_with_requests_in_flight)
{
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 20; ++i)
    {
        clients.push_back(std::make_unique<RawClient>(m_address));
        // The /echo request is queued behind an /async one whose answer comes from another thread,
        // so a connection may have one request running and another waiting when the server goes.
        clients.back()->send("GET /async HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
    }
    m_server.reset(); //< completions from other threads must find nothing to touch
    // Whether or not some answers got out first, each of the 20 connections must end up closed.
    // TearDown() joins the completing threads afterwards.
    for (auto& client: clients)
        EXPECT_TRUE(client->waitForClose());
}

TEST_F(HttpServer, multi_address_server_of_http_listeners)
{
    // As the mediator builds its HTTP front: no authentication, no SSL, no NAT traversal.
    vela::network::server::MultiAddressServer<HttpStreamSocketServer> listeners(
        nullptr, &m_dispatcher, false, vela::network::NatTraversalSupport::disabled);
    ASSERT_TRUE(listeners.bind(std::vector<SocketAddress>{SocketAddress::anyPrivateAddress}, true));
    // The settings are applied to each listener after bind() and before listen(), so they are in
    // place for the first connection.
    listeners.forEachListener(
        [](HttpStreamSocketServer* listener)
        {
            listener->setKeepAliveOptions(vela::network::KeepAliveOptions());
            listener->setConnectionInactivityTimeout(std::chrono::milliseconds(60000));
        });
    ASSERT_TRUE(listeners.listen(128));
    // A fatal check, because front() below needs at least one endpoint.
    ASSERT_EQ(1u, listeners.endpoints().size());

    RawClient client(listeners.endpoints().front());
    // HTTP/1.0 closes the connection after the answer unless the client asks to keep it, and this
    // request does not ask.
    client.send("PUT /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
    http::response<http::string_body> response;
    ASSERT_TRUE(client.readResponse(&response));
    EXPECT_EQ("PUT /echo hi", response.body());
    EXPECT_TRUE(client.waitForClose()) << "HTTP/1.0 without keep-alive";
}

} // namespace vela_http::test
