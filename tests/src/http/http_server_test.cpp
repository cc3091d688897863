#include "src/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/stun/message_dispatcher.h"
#include "src/http/get_listening_peer_list_handler.h"
#include "src/http/listening_peers_report_builder.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/peer_registrator.h"
#include "src/process/stun_server.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/bound_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_inspection.h"

namespace vela::hpm::test {
namespace {

/** A blocking TCP connection to 127.0.0.1. */
class RawConnection
{
public:
    // Does not throw or assert on failure; the caller has to check isConnected() before using the
    // connection.
    explicit RawConnection(std::uint16_t port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(m_socket); }

    /** The local port of this end. */
    std::uint16_t localPort() const
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        return vela::test::portOf(address);
    }

    bool isConnected() const { return m_connected; }

    // Returns void because ASSERT_EQ needs it, and a failure leaves only this method, not the
    // test. MSG_NOSIGNAL keeps a connection already closed by the server from ending the test
    // process with SIGPIPE.
    void send(const QByteArray& data)
    {
        ASSERT_EQ(data.size(), ::send(m_socket, data.constData(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL));
    }

    /** Reads until `text` has arrived or the peer closed; false when the deadline passed first. */
    bool readUntil(const QByteArray& text, QByteArray* received, bool* closed)
    {
        // One deadline for the whole call, not for each read, so a peer that trickles data cannot
        // prolong it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        *closed = false;
        // Bytes already in `received` count too, so a text that came with an earlier read is found
        // without waiting. With an empty text nothing is read and the result is true.
        while (!text.isEmpty() && !received->contains(text))
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd descriptor{m_socket, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the remaining time
            // decides whether to go on.
            if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t count = ::recv(m_socket, buffer, sizeof(buffer), 0);
            // 0 is an orderly close and a negative value an error such as a reset; both are
            // reported as closed, with a true result.
            if (count <= 0)
            {
                *closed = true;
                return true;
            }
            received->append(buffer, static_cast<int>(count));
        }
        return true;
    }

private:
    int m_socket = -1; //< owned
    bool m_connected = false; //< connect() succeeded
};

/**
 * Returns once every I/O thread has run a function queued now: what this thread did before (such
 * as reading a descriptor) happens before what the I/O threads do afterwards (such as closing it).
 */
void passEveryIoThread()
{
    auto& pool = vela::network::aio::AioThreadPool::instance();
    for (std::size_t i = 0; i < pool.size(); ++i)
    {
        std::promise<void> ran;
        pool.thread(i)->post([&ran]() { ran.set_value(); });
        ASSERT_EQ(std::future_status::ready, ran.get_future().wait_for(std::chrono::seconds(20)));
    }
}

class HttpServerTest: public ::testing::Test
{
protected:
    void createRegistrator(const conf::Settings& settings)
    {
        // The null provider means that no systems are needed here. The settings are passed on by
        // reference, so the tests keep them alive in a local variable.
        m_registrator = std::make_unique<PeerRegistrator>(settings, nullptr, &m_stunDispatcher, &m_pool);
    }

    vela::stun::MessageDispatcher m_stunDispatcher;
    ListeningPeerPool m_pool;
    // Declared last so that it is destroyed first, while the dispatcher and the pool it was given
    // pointers to still exist.
    std::unique_ptr<PeerRegistrator> m_registrator;
};

TEST_F(HttpServerTest, serves_the_report_for_any_method)
{
    vela::test::LogCapture log;
    const auto settings = makeSettings({"-http/addrToListenList", "127.0.0.1:0"});
    createRegistrator(*settings);
    http::Server server(*settings, *m_registrator);
    EXPECT_TRUE(log.contains("Bringing up HTTP server"));
    ASSERT_EQ(1u, server.endpoints().size());
    EXPECT_NE(0, server.endpoints()[0].port());
    EXPECT_NE(nullptr, server.messageDispatcher());
    server.listen();
    // The line names the port that was bound, not the configured 0.
    EXPECT_TRUE(log.contains(QStringLiteral("HTTP server is listening on { %1 }")
        .arg(server.endpoints()[0].toString())));

    for (const char* method: {"GET", "POST", "PUT"})
    {
        SCOPED_TRACE(method);
        RawConnection connection(server.endpoints()[0].port());
        ASSERT_TRUE(connection.isConnected());
        connection.send(QByteArray(method) + " " + http::GetListeningPeerListHandler::kHandlerPath
            + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QByteArray received;
        bool closed = false;
        ASSERT_TRUE(connection.readUntil("}", &received, &closed));
        EXPECT_TRUE(received.startsWith("HTTP/1.1 200")) << received.toStdString();
        EXPECT_TRUE(received.contains("\"systems\"")) << received.toStdString();
    }
}

TEST_F(HttpServerTest, connections_send_at_once_and_the_backlog_comes_from_the_settings)
{
    const auto settings = makeSettings({"-http/addrToListenList", "127.0.0.1:0", "-http/listenBacklog", "9"});
    createRegistrator(*settings);
    http::Server server(*settings, *m_registrator);
    server.listen();
    const std::uint16_t port = server.endpoints()[0].port();
    EXPECT_EQ(9, vela::test::listenBacklogOf(port));

    // Once a response has come, the connection is accepted: its socket here has TCP_NODELAY.
    RawConnection connection(port);
    ASSERT_TRUE(connection.isConnected());
    connection.send(QByteArray("GET ") + http::GetListeningPeerListHandler::kHandlerPath
        + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    QByteArray received;
    bool closed = false;
    ASSERT_TRUE(connection.readUntil("}", &received, &closed));
    ASSERT_FALSE(closed);
    const auto accepted = vela::test::socketsOfThisProcess(SOCK_STREAM, port, connection.localPort());
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(1, vela::test::socketOption(accepted[0], IPPROTO_TCP, TCP_NODELAY));
    passEveryIoThread(); //< the server closes the descriptor on its thread, after this look
}

TEST_F(HttpServerTest, bind_failure_leaves_nothing_bound)
{
    // Take a port, then ask for a free one and the taken one.
    const auto blockerSettings = makeSettings({"-http/addrToListenList", "127.0.0.1:0"});
    createRegistrator(*blockerSettings);
    http::Server blocker(*blockerSettings, *m_registrator);
    // Needed for the conflict: with SO_REUSEADDR on both sockets Linux lets a second one bind the
    // same port as long as neither is listening.
    blocker.listen();
    const SocketAddress taken = blocker.endpoints()[0];

    // A port the test holds, bound but not listening and with SO_REUSEADDR as the server binds
    // its sockets: the server can bind it too, nobody else can take it.
    const vela::test::BoundSocket reserved(
        SOCK_STREAM, vela::test::BoundSocket::Listening::no, 0, /*reuseAddress*/ true);
    ASSERT_TRUE(reserved.bound());
    const SocketAddress free(HostAddress::localhost, reserved.port());

    vela::test::LogCapture log;
    // The order matters: the free endpoint comes first, so that there is a bound socket to release
    // when the taken one fails.
    const auto settings = makeSettings({"-http/addrToListenList",
        (free.toString() + "," + taken.toString()).toStdString()});
    try
    {
        // Binding happens in the constructor, so the exception comes from here and no server
        // object is left to clean up.
        http::Server server(*settings, *m_registrator);
        FAIL() << "bound a taken port";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ("Failed to initialize http server", error.what());
    }
    EXPECT_TRUE(log.contains("Failed to bind HTTP server to address ... . "));

    // The server bound the free endpoint before it met the taken one, and released it again:
    // only the test's own socket is left on that port.
    EXPECT_EQ(1, vela::test::socketsOfThisProcessBoundTo(SOCK_STREAM, free.port()));
    const auto freeSettings = makeSettings({"-http/addrToListenList", free.toString().toStdString()});
    http::Server again(*freeSettings, *m_registrator);
    EXPECT_EQ(free, again.endpoints()[0]);
    // The reserved socket and that of `again`. This also proves that the count sees a server's
    // socket, so the 1 above did not come from a socket that was overlooked.
    EXPECT_EQ(2, vela::test::socketsOfThisProcessBoundTo(SOCK_STREAM, free.port()));
}

TEST_F(HttpServerTest, idle_connections_are_closed_after_the_inactivity_timeout)
{
    const auto settings = makeSettings({
        "-http/addrToListenList", "127.0.0.1:0",
        "-http/connectionInactivityTimeout", "100ms",
        "-http/keepAliveOptions", "{ 10, 10, 3 }"});
    createRegistrator(*settings);
    http::Server server(*settings, *m_registrator);
    server.listen();

    RawConnection connection(server.endpoints()[0].port());
    ASSERT_TRUE(connection.isConnected());
    QByteArray received;
    bool closed = false;
    // The text never arrives, so a true result can only mean that the server closed the
    // connection; if it stayed open, the call would return false after 20 s.
    ASSERT_TRUE(connection.readUntil("never sent", &received, &closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(HttpServerTest, stun_tunnel_gets_the_inactivity_timeout_and_limits_of_stun)
{
    const auto settings = makeSettings({
        "-http/addrToListenList", "127.0.0.1:0",
        "-stun/addrToListenList", "127.0.0.1:0",
        "-stun/connectionInactivityTimeout", "10s",
        "-stun/incompleteMessageTimeout", "200ms"});
    createRegistrator(*settings);
    http::Server server(*settings, *m_registrator);
    StunServer stunServer(*settings);
    // Hooks the tunnel path into the HTTP server before it listens, so the first connection
    // already finds it.
    stunServer.initializeHttpTunnelling(&server);
    server.listen();

    RawConnection connection(server.endpoints()[0].port());
    ASSERT_TRUE(connection.isConnected());
    connection.send(QByteArray("GET ") + http::kStunOverHttpTunnelPath
        + " HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: STUN/rfc5389\r\n\r\n");
    QByteArray received;
    bool closed = false;
    // The blank line ends the head of the 101 answer; after it the connection carries STUN.
    ASSERT_TRUE(connection.readUntil("\r\n\r\n", &received, &closed));
    ASSERT_FALSE(closed);
    ASSERT_TRUE(received.startsWith("HTTP/1.1 101")) << received.toStdString();

    // Half a STUN header, never completed: the tunnel is closed long before its 10 s of
    // inactivity.
    connection.send(QByteArray(10, '\0'));
    received.clear();
    ASSERT_TRUE(connection.readUntil("never sent", &received, &closed));
    EXPECT_TRUE(closed);
    // The 20 s that readUntil() allows would also cover a close after 10 s of inactivity, so it is
    // the counter that shows which limit closed the tunnel.
    EXPECT_EQ(1u, stunServer.counters().incompleteMessageCloses);
}

TEST_F(HttpServerTest, address_of_another_host_cannot_be_bound)
{
    vela::test::LogCapture log;
    // The address belongs to a range reserved for documentation, so no interface of the test host
    // should have it and bind() fails whatever the port.
    const auto settings = makeSettings({"-http/addrToListenList", "192.0.2.1:1"});
    createRegistrator(*settings);
    EXPECT_THROW(http::Server(*settings, *m_registrator), std::runtime_error);
    EXPECT_TRUE(log.contains("Failed to bind HTTP server to address ... . "));
}

} // namespace
TEST_F(HttpServerTest, report_builder_answers_all_that_wait_and_refuses_beyond_its_cap)
{
    const auto settings = makeSettings({});
    createRegistrator(*settings);
    const auto connection = std::make_shared<FakeServerConnection>();
    auto heldEntry = std::make_unique<ListeningPeerPool::DataLocker>(
        m_pool.insertAndLockPeerData(connection, MediaserverData("sys", "srv")));

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<QByteArray> answers;
    const auto answer =
        [&](QByteArray json)
        {
            const std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(std::move(json));
            answered.notify_all();
        };

    {
        http::ListeningPeersReportBuilder builder(*m_registrator, 1);
        // The first request starts a build, which waits for the entry held here. Until the build
        // has taken it, a second request finds the one place taken.
        ASSERT_TRUE(builder.submit(answer));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool second = false;
        while (!second && std::chrono::steady_clock::now() < deadline)
        {
            second = builder.submit(answer);
            if (!second)
                std::this_thread::yield();
        }
        ASSERT_TRUE(second);
        // The build runs and one request waits: a third is refused.
        EXPECT_FALSE(builder.submit(answer));

        heldEntry->value().isListening = true;
        heldEntry.reset();
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&]() { return answers.size() == 2; }));
    }

    // Both builds read the pool once the entry was free, and answer as the handler does.
    const QByteArray expected = http::ListeningPeersReportBuilder::buildJson(*m_registrator);
    EXPECT_TRUE(expected.contains("\"srv\""));
    EXPECT_EQ(expected, answers[0]);
    EXPECT_EQ(expected, answers[1]);
}

} // namespace vela::hpm::test
