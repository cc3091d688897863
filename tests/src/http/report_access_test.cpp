/*
 * Checks who may read the listening peer report over HTTP. The network list is tested alone first,
 * for parsing and for matching, and then through a real server on a loopback port that is queried
 * by a blocking client. The server reads the list while it is constructed, so a bad list shows as
 * an exception from start(). Each end-to-end case also asks for the tunnel path, which must answer
 * whatever the list says.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http/abstract_http_request_handler.h"
#include "platform/http/buffer_source.h"
#include "platform/stun/message_dispatcher.h"
#include "src/http/allowed_networks.h"
#include "src/http/get_listening_peer_list_handler.h"
#include "src/http/http_server.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/peer_registrator.h"
#include "tests/src/support/test_helpers.h"
#include "tests/support/blocking_http.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {
namespace {

using http::AllowedNetworks;

QByteArray exchange(const SocketAddress& server, const QByteArray& path)
{
    return vela::test::blockingHttpGet(server, path);
}

// The body starts after the first blank line, 4 bytes past where its CRLF pair begins. An answer
// without one gives an empty body, so the checks on content fail rather than match a header.
QByteArray bodyOf(const QByteArray& answer)
{
    const int end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

/** Stands for the STUN tunnel: answers 200 "tunnel". */
class TunnelStandIn: public vela_http::AbstractHttpRequestHandler
{
protected:
    // Completes within the call and ignores the request, so a 200 with this body shows only that
    // the request got through to the handler.
    void processRequest(
        vela_http::HttpServerConnection*,
        vela::utils::stree::ResourceContainer,
        vela_http::Request,
        vela_http::Response*,
        vela_http::RequestProcessedHandler completionHandler) override
    {
        completionHandler(vela_http::RequestResult(
            200, std::make_unique<vela_http::BufferSource>("text/plain", "tunnel")));
    }
};

// Tries a real bind, as a host can offer IPv6 sockets and still have no ::1 address. The port
// stays 0, so the kernel picks a free one and a busy port cannot spoil the answer.
bool ipV6LoopbackWorks()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

/** The HTTP front of a mediator with its own registry, destroyed front first. */
struct HttpFront
{
    // Does not create the server, so a test can build the front outside its try block and catch
    // only what start() throws.
    HttpFront(const std::string& listenOn, const std::string& allowed):
        settings(makeSettings({"-http/addrToListenList", listenOn, "-http/reportAllowedNetworks", allowed})),
        registrator(*settings, nullptr, &stunDispatcher, &pool)
    {
    }

    /** Constructs the server (may throw), stands in for the tunnel and listens. */
    void start()
    {
        server = std::make_unique<http::Server>(*settings, registrator);
        server->messageDispatcher()->registerRequestProcessor<TunnelStandIn>(
            http::kStunOverHttpTunnelPath, []() { return std::make_unique<TunnelStandIn>(); });
        server->listen();
    }

    // The order of the members matters. The registrator is given the settings, the dispatcher and
    // the pool, so they are declared before it, and the server, which uses the registrator, comes
    // last. Destruction runs in reverse and takes the server down first.
    std::unique_ptr<conf::Settings> settings;
    vela::stun::MessageDispatcher stunDispatcher;
    ListeningPeerPool pool;
    PeerRegistrator registrator;
    std::unique_ptr<http::Server> server;
};

} // namespace

TEST(AllowedNetworks, reads_cidr_lists_and_names_the_bad_item)
{
    struct Case
    {
        QString text;
        QString expected; //< canonical form, or the error when `valid` is false
        bool valid;
    };
    const std::vector<Case> cases{
        {"127.0.0.0/8,::1/128", "127.0.0.0/8,::1/128", true},
        {" 10.0.0.0/8 , 192.168.0.0/16 ", "10.0.0.0/8,192.168.0.0/16", true},
        {"192.0.2.7", "192.0.2.7/32", true},
        {"2001:db8::/32,::/0,0.0.0.0/0", "2001:db8::/32,::/0,0.0.0.0/0", true},
        {"::ffff:0:0/96", "::ffff:0.0.0.0/96", true},
        {"", "", true},
        {"  ", "", true},
        {"10.0.0.0/33", "'10.0.0.0/33' has a prefix length that is not a number from 0 to 32", false},
        {"::/129", "'::/129' has a prefix length that is not a number from 0 to 128", false},
        {"10.0.0.0/", "'10.0.0.0/' has a prefix length that is not a number from 0 to 32", false},
        {"10.0.0.0/08", "'10.0.0.0/08' has a prefix length that is not a number from 0 to 32", false},
        {"10.0.0.0/-1", "'10.0.0.0/-1' has a prefix length that is not a number from 0 to 32", false},
        {"10.0.0.0/8/8", "'10.0.0.0/8/8' has a prefix length that is not a number from 0 to 32", false},
        {"10.1.2.3/16", "'10.1.2.3/16' has address bits set beyond its prefix length", false},
        {"2001:db8::1/64", "'2001:db8::1/64' has address bits set beyond its prefix length", false},
        {"127.0.0.0/8,,::1/128", "'' is an empty item", false},
        {"127.0.0.0/8,", "'' is an empty item", false},
        {"localhost", "'localhost' is not an IPv4 or IPv6 address with an optional /prefix", false},
        {"10.0.0/8", "'10.0.0/8' is not an IPv4 or IPv6 address with an optional /prefix", false},
        {"127.0.0.0/8;::1/128",
            "'127.0.0.0/8;::1/128' has a prefix length that is not a number from 0 to 32", false},
        {"[::1]/128", "'[::1]/128' is not an IPv4 or IPv6 address with an optional /prefix", false},
        {"fe80::1%1/128", "'fe80::1%1/128' is not an IPv4 or IPv6 address with an optional /prefix", false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.text.toStdString());
        QString error;
        const auto networks = AllowedNetworks::parse(c.text, &error);
        ASSERT_EQ(c.valid, networks.has_value()) << error.toStdString();
        if (c.valid)
        {
            EXPECT_EQ(c.expected.toStdString(), networks->toString().toStdString());
        }
        else
        {
            EXPECT_EQ(c.expected.toStdString(), error.toStdString());
        }
    }
}

TEST(AllowedNetworks, matches_addresses_ip_v4_mapped_ones_as_ip_v4)
{
    QString error;
    // The /14 fixes the upper six bits of the second octet, so 10.20 to 10.23 match while 10.19
    // and 10.24 do not. The /33 also fixes the top bit of the third group: 8000 to ffff match,
    // 7fff does not.
    const auto networks = AllowedNetworks::parse(
        "127.0.0.0/8,10.20.0.0/14,192.0.2.7,::1/128,2001:db8:8000::/33", &error);
    ASSERT_TRUE(networks) << error.toStdString();

    const std::vector<std::pair<const char*, bool>> cases{
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"128.0.0.1", false},
        {"10.20.0.0", true},
        {"10.23.255.255", true},
        {"10.24.0.0", false},
        {"10.19.255.255", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:10.22.1.1", true},
        {"::ffff:192.0.2.8", false},
        {"::1", true},
        {"::2", false},
        {"2001:db8:8000::1", true},
        {"2001:db8:ffff:ffff::1", true},
        {"2001:db8:7fff::1", false},
        {"::127.0.0.1", false}, //< not IPv4-mapped
        {"0.0.0.0", false},
        {"localhost", false}, //< names never match
    };
    for (const auto& [text, expected]: cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(expected, networks->contains(HostAddress(text)));
    }
    // A default-constructed address matches nothing, like a name.
    EXPECT_FALSE(networks->contains(HostAddress()));

    // An empty list parses, yet it admits nobody, not even loopback: it does not mean "no
    // restriction".
    const auto nobody = AllowedNetworks::parse("", &error);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(nobody->contains(HostAddress("127.0.0.1")));
    const auto everyone = AllowedNetworks::parse("0.0.0.0/0,::/0", &error);
    ASSERT_TRUE(everyone);
    EXPECT_TRUE(everyone->contains(HostAddress("203.0.113.9")));
    EXPECT_TRUE(everyone->contains(HostAddress("2001:db8::9")));
    EXPECT_TRUE(everyone->contains(HostAddress("::ffff:203.0.113.9")));
}

TEST(ReportAccess, only_allowed_networks_read_the_report_and_the_tunnel_stays_open)
{
    struct Case
    {
        const char* name;
        std::string listenOn;
        std::string allowed;
        SocketAddress connectTo; //< port 0: the server's
        bool allowedExpected;
        bool needsIpV6;
    };
    const std::vector<Case> cases{
        {"default list, IPv4 loopback", "127.0.0.1:0", "127.0.0.0/8,::1/128", SocketAddress("127.0.0.1:0"), true, false},
        {"loopback not listed", "127.0.0.1:0", "10.0.0.0/8,::1/128", SocketAddress("127.0.0.1:0"), false, false},
        {"empty list", "127.0.0.1:0", "", SocketAddress("127.0.0.1:0"), false, false},
        {"single host", "127.0.0.1:0", "127.0.0.1", SocketAddress("127.0.0.1:0"), true, false},
        {"IPv6 loopback", "[::1]:0", "::1/128", SocketAddress("[::1]:0"), true, true},
        {"IPv6 loopback not listed", "[::1]:0", "127.0.0.0/8", SocketAddress("[::1]:0"), false, true},
        {"IPv4 client of an IPv6 listener", "[::ffff:127.0.0.1]:0", "127.0.0.0/8", SocketAddress("127.0.0.1:0"), true, true},
        {"IPv4 client of an IPv6 listener, not listed", "[::ffff:127.0.0.1]:0", "::1/128,::ffff:0:0/96",
            SocketAddress("127.0.0.1:0"), false, true},
    };
    const bool haveIpV6 = ipV6LoopbackWorks();
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // Rows that need IPv6 are passed over on a host without it; the IPv4 rows still run.
        if (c.needsIpV6 && !haveIpV6)
            continue;
        // Declared before the front, so it captures from construction on and outlives the server.
        vela::test::LogCapture log;
        HttpFront front(c.listenOn, c.allowed);
        front.start();
        ASSERT_EQ(1u, front.server->endpoints().size());
        SocketAddress target = c.connectTo;
        // The server listens on port 0, so the real port is known only after start().
        target.setPort(front.server->endpoints()[0].port());

        const QByteArray report = exchange(target, http::GetListeningPeerListHandler::kHandlerPath);
        if (c.allowedExpected)
        {
            EXPECT_TRUE(report.startsWith("HTTP/1.1 200")) << report.toStdString();
            EXPECT_TRUE(bodyOf(report).contains("\"systems\"")) << report.toStdString();
        }
        else
        {
            EXPECT_TRUE(report.startsWith("HTTP/1.1 403")) << report.toStdString();
            EXPECT_TRUE(report.contains("Content-Type: application/json")) << report.toStdString();
            const QByteArray body = bodyOf(report);
            EXPECT_TRUE(body.startsWith("{\"error\":\"forbidden\",\"reason\":\"client address "))
                << body.toStdString();
            EXPECT_TRUE(body.contains("is not in http/reportAllowedNetworks")) << body.toStdString();
            // A refusal must not carry any of the report along.
            EXPECT_FALSE(body.contains("systems"));
            EXPECT_TRUE(log.contains(QStringLiteral("Refusing GET %1 to ")
                .arg(http::GetListeningPeerListHandler::kHandlerPath)));
        }

        // Asked in refused rows too: the list guards the report, not the tunnel, which peers
        // outside these networks need.
        const QByteArray tunnel = exchange(target, http::kStunOverHttpTunnelPath);
        EXPECT_TRUE(tunnel.startsWith("HTTP/1.1 200")) << tunnel.toStdString();
        EXPECT_EQ(QByteArray("tunnel"), bodyOf(tunnel));
    }
}

TEST(ReportAccess, unreadable_list_ends_start_up)
{
    for (const char* bad: {"127.0.0.0/8,10.0.0.0/40", "localhost", "127.0.0.1/8"})
    {
        SCOPED_TRACE(bad);
        vela::test::LogCapture log;
        HttpFront front("127.0.0.1:0", bad);
        try
        {
            front.start();
            // ADD_FAILURE does not return from the test, so the remaining checks and values still
            // run.
            ADD_FAILURE() << "the server started";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(std::string("Failed to initialize http server"), error.what());
        }
        EXPECT_TRUE(log.contains(QStringLiteral("Bad http/reportAllowedNetworks \"%1\"").arg(bad)));
        // The constructor threw before the pointer was assigned, so no half-built server is left
        // behind.
        EXPECT_EQ(nullptr, front.server);
    }
}

} // namespace vela::hpm::test
