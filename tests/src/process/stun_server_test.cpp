/*
 * Drives StunServer through real sockets and judges it by its answers, its log lines, its counters
 * and the kernel's view of its sockets. Each test turns command-line overrides into settings and
 * builds a server from them. Construction already binds TCP and UDP, so bind failures surface
 * there as exceptions and the chosen ports can be read from the endpoints before listen() is
 * called. Requests are sent only after listen(). Ports come from the system rather than from fixed
 * numbers, so the tests do not depend on a particular port being free.
 */
#include "src/process/stun_server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/socket/tcp_server_socket.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "tests/platform/stun/server/stun_test_client.h"
#include "tests/support/bound_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_inspection.h"

namespace vela::hpm::test {

namespace {

using network::SocketAddress;
using network::server::test::TestClient;
using stun::test::UdpTestClient;

/** Settings loaded from a command line of overrides. */
std::unique_ptr<conf::Settings> makeSettings(std::vector<std::string> overrides)
{
    // The loader takes argc and argv, so the first element fills the program path's place and the
    // overrides follow it as name and value pairs.
    std::vector<std::string> args{"/path/to/connection_mediator"};
    args.insert(args.end(), overrides.begin(), overrides.end());
    // These pointers borrow from the strings in args, which must not change from here until load()
    // returns: growing the vector could move the strings and leave the pointers dangling.
    std::vector<const char*> argv;
    for (const auto& arg: args)
        argv.push_back(arg.c_str());
    auto settings = std::make_unique<conf::Settings>();
    settings->load(static_cast<int>(argv.size()), argv.data());
    return settings;
}

// Only construction is under test, so the server is destroyed at once and never listens. If the
// constructor succeeds, the result carries no message and the caller's comparison fails. An
// exception of another type passes through to the test.
std::string runtimeErrorOf(const conf::Settings& settings)
{
    try
    {
        StunServer server(settings);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return std::string();
}

// Does one request and response on an already connected client and leaves the connection open, so
// it can be called again on the same client. The transaction id must match, which ties the answer
// to this request. A true result also proves that the server itself has taken the connection, not
// just the kernel's queue.
bool bindingAnsweredOverTcp(TestClient* client)
{
    const stun::Message request = stun::test::bindingRequest();
    if (!client->send(request.serialize()))
        return false;
    auto response = stun::test::readMessage(client);
    return response && response->header.transactionId == request.header.transactionId
        && response->header.messageClass == stun::MessageClass::successResponse;
}

} // namespace

TEST(StunServer, port_zero_gives_udp_the_same_port_and_both_answer)
{
    auto settings = makeSettings({"-stun/addrToListenList", "0.0.0.0:0"});
    vela::test::LogCapture log(utils::log::Level::info);
    StunServer server(*settings);
    ASSERT_EQ(1u, server.endpoints().size());
    // The port is read before listen(): it must already be the real one, not the configured 0.
    const std::uint16_t port = server.endpoints()[0].port();
    ASSERT_NE(0, port);
    server.listen();
    EXPECT_TRUE(log.contains(QStringLiteral("STUN Server is listening on { 0.0.0.0:%1 }").arg(port)));

    // The server is bound to the wildcard address, which is no destination for a client, so both
    // clients go through loopback.
    const SocketAddress local(network::HostAddress::localhost, port);
    TestClient tcp;
    ASSERT_TRUE(tcp.connect(local));
    EXPECT_TRUE(bindingAnsweredOverTcp(&tcp));

    UdpTestClient udp;
    const stun::Message request = stun::test::bindingRequest();
    ASSERT_TRUE(udp.sendTo(request, local));
    SocketAddress from;
    auto response = udp.receive(&from);
    ASSERT_TRUE(response);
    // The answer must come from the address the request was sent to, although the server was
    // configured with 0.0.0.0.
    EXPECT_EQ(local, from);
    const auto* mapped = response->getAttribute<stun::attrs::XorMappedAddress>();
    ASSERT_NE(nullptr, mapped);
    // There is no address translation on loopback, so the address the server reports must equal
    // the client's own.
    EXPECT_EQ(udp.localAddress(), mapped->address());
}

TEST(StunServer, second_tcp_endpoint_in_use_fails_after_tcp_error_line)
{
    network::TcpServerSocket occupier;
    ASSERT_TRUE(occupier.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(occupier.listen(1));
    const QString busy = occupier.getLocalAddress().toString();

    // The first endpoint can be bound and the second cannot, so one busy address in the list must
    // fail the whole construction.
    auto settings = makeSettings({"-stun/addrToListenList", ("127.0.0.1:0," + busy).toStdString()});
    vela::test::LogCapture log(utils::log::Level::error);
    EXPECT_EQ("Error binding to specified STUN address", runtimeErrorOf(*settings));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to bind to address %1. Address already in use").arg(busy)));
    // The line repeats the addresses as configured: the first still shows port 0, even though the
    // system could give it a port.
    EXPECT_TRUE(log.contains(QStringLiteral("Can not bind to TCP addresses: { 127.0.0.1:0, %1 }").arg(busy)));
    occupier.pleaseStopSync();
}

TEST(StunServer, udp_port_in_use_fails_after_udp_error_line)
{
    // A UDP socket without SO_REUSEPORT holds the port. The test also holds the TCP port, bound
    // but not listening and with SO_REUSEADDR as the server binds it: no other program can take
    // it, and the server's TCP bind still succeeds.
    using vela::test::BoundSocket;
    std::unique_ptr<BoundSocket> udp;
    std::unique_ptr<BoundSocket> tcp;
    for (int attempt = 0; attempt < 100 && !(tcp && tcp->bound()); ++attempt)
    {
        // The new UDP socket is created before the assignment releases the old one, so a retry
        // gets a different port from the one that just failed for TCP.
        udp = std::make_unique<BoundSocket>(SOCK_DGRAM);
        ASSERT_TRUE(udp->bound());
        tcp = std::make_unique<BoundSocket>(
            SOCK_STREAM, BoundSocket::Listening::no, udp->port(), /*reuseAddress*/ true);
    }
    ASSERT_TRUE(tcp->bound()) << "no port free for both TCP and UDP";
    const QString busy = SocketAddress(network::HostAddress::localhost, udp->port()).toString();

    auto settings = makeSettings({"-stun/addrToListenList", busy.toStdString()});
    vela::test::LogCapture log(utils::log::Level::error);
    EXPECT_EQ("Error binding to specified STUN address", runtimeErrorOf(*settings));
    // The absence of the TCP line shows that the TCP step passed and that the exception comes from
    // the UDP step.
    EXPECT_FALSE(log.contains("Can not bind to TCP addresses"));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to bind to address %1. Address already in use").arg(busy)));
    EXPECT_TRUE(log.contains(QStringLiteral("Can not bind to UDP addresses: { %1 }").arg(busy)));
}

TEST(StunServer, port_zero_retries_when_the_udp_twin_of_the_tcp_port_is_taken)
{
    // Hold the UDP twins of a good part of the ports the system gives out (up to 6000 of about
    // 28000, as the descriptor limit allows): of twenty servers on port 0 several meet a taken
    // twin, and each must still start, on a pair that is free.
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // Keeps 400 descriptors for the servers and the rest of the process. A limit of 1024 leaves
    // 624 to hold; 8192 leaves 7792, which the next line cuts to 6000. The comparison comes first
    // because rlim_t is unsigned and a small limit would wrap round to a huge number.
    const rlim_t spare = limit.rlim_cur > 500 ? limit.rlim_cur - 400 : 0;
    const int toHold = static_cast<int>(std::min<rlim_t>(6000, spare));
    std::vector<std::unique_ptr<vela::test::BoundSocket>> held;
    for (int i = 0; i < toHold; ++i)
        held.push_back(std::make_unique<vela::test::BoundSocket>(SOCK_DGRAM));

    vela::test::LogCapture log(utils::log::Level::debug);
    // With 6000 of 28000 twins held, about one pick in five meets a taken one, so twenty rounds
    // should see around four. The held sockets outlive the loop, while each round's server is gone
    // before the next starts.
    for (int round = 0; round < 20; ++round)
    {
        auto settings = makeSettings({"-stun/addrToListenList", "127.0.0.1:0"});
        StunServer server(*settings);
        ASSERT_EQ(1u, server.endpoints().size());
        EXPECT_NE(0, server.endpoints()[0].port());
    }
    // This prefix is shared by the TCP and UDP failure lines, so a retry must not be logged as
    // either.
    EXPECT_FALSE(log.contains("Can not bind"));
}

TEST(StunServer, after_stop_accepting_only_open_connections_are_served)
{
    auto settings = makeSettings({"-stun/addrToListenList", "127.0.0.1:0"});
    StunServer server(*settings);
    server.listen();
    const SocketAddress address = server.endpoints()[0];

    TestClient open;
    ASSERT_TRUE(open.connect(address));
    // The exchange must finish before accepting stops; otherwise the connection might still be
    // waiting in the kernel's queue and would not count as open.
    ASSERT_TRUE(bindingAnsweredOverTcp(&open));

    server.stopAcceptingNewRequests();

    TestClient late;
    EXPECT_FALSE(late.connect(address)) << "a new TCP connection was accepted";
    // Silence is the expected result here, so the wait is kept short.
    UdpTestClient udp(std::chrono::milliseconds(300));
    // Sending still succeeds because UDP has no handshake; only the missing answer shows that the
    // server stopped.
    ASSERT_TRUE(udp.sendTo(stun::test::bindingRequest(), address));
    EXPECT_FALSE(udp.receive()) << "a UDP request was answered";
    EXPECT_TRUE(bindingAnsweredOverTcp(&open));
}

TEST(StunServer, inactive_connection_is_closed_by_the_mediator)
{
    auto settings = makeSettings({
        "-stun/addrToListenList", "127.0.0.1:0",
        "-stun/connectionInactivityTimeout", "200ms"});
    // Confirms that the override was parsed, so a missing close further down cannot be blamed on
    // the setting.
    ASSERT_TRUE(settings->stun().connectionInactivityTimeout == std::chrono::milliseconds(200));
    StunServer server(*settings);
    server.listen();
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoints()[0]));
    ASSERT_TRUE(bindingAnsweredOverTcp(&client));
    EXPECT_TRUE(client.waitForClose());
}

TEST(StunServer, connection_limits_come_from_the_settings)
{
    auto settings = makeSettings({
        "-stun/addrToListenList", "127.0.0.1:0",
        "-stun/incompleteMessageTimeout", "200ms",
        "-stun/maxConnectionsPerAddress", "1"});
    StunServer server(*settings);
    server.listen();
    vela::test::LogCapture log(utils::log::Level::debug);

    TestClient first;
    ASSERT_TRUE(first.connect(server.endpoints()[0]));
    // The answer proves the first connection is already counted against the limit of 1 before the
    // second one arrives.
    ASSERT_TRUE(bindingAnsweredOverTcp(&first));

    // A second connection from the same address is one too many.
    TestClient second;
    // Connecting succeeds even over the limit, since the kernel completes the handshake; the
    // refusal shows as a close afterwards.
    ASSERT_TRUE(second.connect(server.endpoints()[0]));
    EXPECT_TRUE(second.waitForClose());
    EXPECT_EQ(1u, server.counters().rejectedByAddressLimit);

    // Half a header never completed closes the first.
    ASSERT_TRUE(first.send(stun::test::bindingRequest().serialize().left(10)));
    EXPECT_TRUE(first.waitForClose());
    EXPECT_TRUE(log.waitFor("a message stayed incomplete for 200 ms"));
    EXPECT_EQ(1u, server.counters().incompleteMessageCloses);
}

TEST(StunServer, listen_backlog_and_udp_receive_buffer_come_from_the_settings)
{
    const long somaxconn = vela::test::kernelSetting("/proc/sys/net/core/somaxconn");
    const long rmemDefault = vela::test::kernelSetting("/proc/sys/net/core/rmem_default");
    ASSERT_GT(somaxconn, 0);
    ASSERT_GT(rmemDefault, 0);
    struct Case
    {
        const char* name;
        std::vector<std::string> overrides;
        long backlog; //< as the kernel holds it
        long receiveBuffer; //< SO_RCVBUF as read back (the kernel doubles what is set)
    };
    // The kernel caps a backlog at somaxconn: with 4096 there, the default 65535 is held as 4096,
    // while 7 stays 7. A 4M buffer is set as 4194304 and read back as 8388608. With 0 the expected
    // value is the system default as it stands, without doubling.
    const Case cases[] = {
        {"defaults: the kernel's largest backlog and 1 MiB", {}, std::min(65535L, somaxconn), 2L * 1024 * 1024},
        {"small backlog, 4 MiB", {"-stun/listenBacklog", "7", "-stun/udpReceiveBufferSize", "4M"}, 7, 2L * 4 * 1024 * 1024},
        {"receive buffer 0: the system's", {"-stun/udpReceiveBufferSize", "0"}, std::min(65535L, somaxconn), rmemDefault},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> overrides = {"-stun/addrToListenList", "127.0.0.1:0"};
        overrides.insert(overrides.end(), c.overrides.begin(), c.overrides.end());
        auto settings = makeSettings(overrides);
        // Capturing starts before construction so that a buffer message logged while binding is
        // not missed.
        vela::test::LogCapture log;
        StunServer server(*settings);
        server.listen();
        const std::uint16_t port = server.endpoints()[0].port();
        EXPECT_EQ(c.backlog, vela::test::listenBacklogOf(port));
        std::size_t receiving = 0;
        // Several UDP sockets of the server share this port; those with a filter attached are left
        // out of the count and the buffer check.
        for (const int fd: vela::test::socketsOfThisProcess(SOCK_DGRAM, port))
        {
            if (vela::test::socketFilterLength(fd) != 0)
                continue; //< one that answers leave from: it drops whatever reaches it
            ++receiving;
            EXPECT_EQ(c.receiveBuffer, vela::test::socketOption(fd, SOL_SOCKET, SO_RCVBUF));
        }
        // One receiving socket is expected per thread of the pool.
        EXPECT_EQ(vela::network::aio::AioThreadPool::instance().size(), receiving);
        EXPECT_FALSE(log.contains("UDP receive buffer of")) << "granted in full: the tests run as root";

        UdpTestClient client;
        const stun::Message request = stun::test::bindingRequest();
        // Checks that a request reaches a receiving socket and is not lost to one of the filtered
        // sockets on the same port.
        ASSERT_TRUE(client.sendTo(request, server.endpoints()[0]));
        auto response = client.receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(request.header.transactionId, response->header.transactionId);
    }
}

} // namespace vela::hpm::test
