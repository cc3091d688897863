// A line echo server for accept_back_off_tests, run as a child process: it listens on
// 127.0.0.1:0, writes "PORT <port>" to stdout, then lowers its descriptor limit so that it runs
// out of descriptors after a few connections. Its log (verbose) goes to stderr. It ends when its
// standard input is closed, writing "BACKOFFS <count>" (the back-offs of accepting) first.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "line_protocol.h"
#include "network/connection_server/base_stream_protocol_connection.h"
#include "network/connection_server/stream_socket_server.h"
#include "platform/aio/aio_thread_pool.h"
#include "platform/utils/log/log.h"

namespace vela::network::server::test {

namespace {

/** Answers "echo X" with X. */
class EchoConnection:
    public BaseStreamProtocolConnection<EchoConnection, LineMessage, LineParser, LineSerializer>
{
    using base_type =
        BaseStreamProtocolConnection<EchoConnection, LineMessage, LineParser, LineSerializer>;

public:
    using base_type::base_type;

    void processMessage(LineMessage message) override
    {
        if (message.text.startsWith("echo "))
            sendMessage(LineMessage{message.text.mid(5)});
    }
};

class EchoServer: public StreamSocketServer<EchoServer, EchoConnection>
{
    using base_type = StreamSocketServer<EchoServer, EchoConnection>;

public:
    EchoServer(): base_type(false, NatTraversalSupport::disabled) {}

    ~EchoServer() override
    {
        pleaseStopSync();
        closeAllConnectionsSync();
    }

protected:
    std::shared_ptr<EchoConnection> createConnection(std::unique_ptr<AbstractStreamSocket> socket) override
    {
        return aio::makeShared<EchoConnection>(this, std::move(socket));
    }
};

int openDescriptorCount()
{
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count - 1; //< the directory's own descriptor
}

/** One connection of this process to the server, answered once, then closed. */
bool echoOnce(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::send(fd, "echo w\n", 7, MSG_NOSIGNAL) == 7;
    char answer[2];
    ok = ok && ::recv(fd, answer, sizeof(answer), MSG_WAITALL) == 2;
    ::close(fd);
    return ok;
}

/**
 * Lifts the descriptor limit from the I/O thread that logs the first back-off of accepting, before
 * that back-off's timer is armed: the warm-up below runs the whole back-off path once with
 * descriptors to spare at each step that the sanitizers meet for the first time.
 */
class LimitLifter: public vela::utils::log::AbstractWriter
{
public:
    void arm(rlimit original)
    {
        m_original = original;
        m_armed = true;
    }

    void write(vela::utils::log::Level, const QByteArray& line) override
    {
        if (m_armed && line.contains("Accepting again in") && m_armed.exchange(false))
            ::setrlimit(RLIMIT_NOFILE, &m_original);
    }

private:
    rlimit m_original{};
    std::atomic<bool> m_armed{false};
};

/**
 * One back-off episode before the test's own, with the log kept off stderr: accepting fails for
 * want of descriptors, backs off, and accepts again with the limit lifted meanwhile.
 */
bool warmUpBackOff(std::uint16_t port, LimitLifter* lifter)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    VELA_VERBOSE(vela::utils::log::Tag(QStringLiteral("warm-up")), "Back-off warm-up"); //< the writer, once
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    const int used = openDescriptorCount();
    const rlimit none{static_cast<rlim_t>(used), original.rlim_max};
    lifter->arm(original);
    if (used < 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0)
        return false;
    // The connection itself takes no descriptor of this process: the server's accept fails.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::send(fd, "echo w\n", 7, MSG_NOSIGNAL) == 7;
    char answer[2];
    ok = ok && ::recv(fd, answer, sizeof(answer), MSG_WAITALL) == 2;
    ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    // The episode may have begun at the accept armed behind that connection: a connection
    // accepted with descriptors to spare ends it.
    return ok && echoOnce(port);
}

} // namespace

} // namespace vela::network::server::test

int main(int argc, char** argv)
{
    using namespace vela::network::server::test;
    const int spareDescriptors = argc > 1 ? std::atoi(argv[1]) : 16;
    vela::utils::log::setMaxLevel(vela::utils::log::Level::verbose);
    constexpr std::size_t kThreads = 2;
    vela::network::aio::AioThreadPool::setThreadCount(kThreads);

    auto server = std::make_unique<EchoServer>();
    // Not for use: timers of the sockets run once before the limit is lowered (see below).
    server->setConnectionInactivityTimeout(std::chrono::milliseconds(std::chrono::hours(1)));
    if (!server->bind(vela::network::SocketAddress("127.0.0.1:0")) || !server->listen(128))
    {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }

    // Everything that takes descriptors once (each I/O thread's own) and every code path of a
    // connection runs before the limit is lowered: the sanitizers check a type the first time
    // they meet it, and need descriptors to do so.
    const std::uint16_t port = server->getLocalAddress().port();
    for (std::size_t i = 0; i < 2 * kThreads; ++i)
    {
        if (!echoOnce(port))
        {
            std::fprintf(stderr, "cannot warm up\n");
            return 1;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    using ServerBase = vela::network::server::StreamSocketServer<EchoServer, EchoConnection>;
    const ServerBase* tag = server.get(); //< the static type the server's own log lines have
    VELA_INFO(tag, "Serving on port %1", (int) port);
    auto lifter = std::make_shared<LimitLifter>();
    vela::utils::log::addWriter(lifter);
    vela::utils::log::setToStderr(false);
    const bool warmedUp = warmUpBackOff(port, lifter.get());
    vela::utils::log::setToStderr(true);
    if (!warmedUp)
    {
        std::fprintf(stderr, "cannot warm up the back-off\n");
        return 1;
    }
    while (server->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    const int used = openDescriptorCount();
    const rlim_t limit = static_cast<rlim_t>(used + spareDescriptors);
    const rlimit value{limit, limit};
    if (used < 0 || ::setrlimit(RLIMIT_NOFILE, &value) != 0)
    {
        std::fprintf(stderr, "cannot lower the descriptor limit\n");
        return 1;
    }

    std::printf("PORT %d\n", (int) port);
    std::fflush(stdout);

    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0)
    {
    }
    const unsigned long long backOffs = server->acceptBackOffCount();
    server.reset();
    std::printf("BACKOFFS %llu\n", backOffs);
    std::fflush(stdout);
    return 0;
}
