#include <gtest/gtest.h>

#include "platform/socket/host_address.h"
#include "platform/socket/keep_alive_options.h"
#include "platform/socket/socket_address.h"

namespace vela::network::test {

TEST(SocketAddress, text_round_trips)
{
    const struct { const char* text; const char* host; int port; const char* written; } cases[] = {
        {"0.0.0.0:3345", "0.0.0.0", 3345, "0.0.0.0:3345"},
        {"[::1]:3345", "::1", 3345, "[::1]:3345"},
        {"::1", "::1", 0, "[::1]:0"},
        {"example.org:80", "example.org", 80, "example.org:80"},
        {"localhost", "localhost", 0, "localhost:0"},
        {"[2001:db8::7]:65535", "2001:db8::7", 65535, "[2001:db8::7]:65535"},
        {"10.0.0.5:70000", "10.0.0.5", 0, "10.0.0.5:0"},
        {"255.255.255.255:1", "255.255.255.255", 1, "255.255.255.255:1"},
        {"192.168.100.9:8080", "192.168.100.9", 8080, "192.168.100.9:8080"},
        {"", "", 0, ":0"},
    };
    for (const auto& c: cases)
    {
        const SocketAddress address{QString::fromLatin1(c.text)};
        EXPECT_EQ(QString::fromLatin1(c.host), address.address().toString()) << c.text;
        EXPECT_EQ(c.port, address.port()) << c.text;
        EXPECT_EQ(QString::fromLatin1(c.written), address.toString()) << c.text;
        QByteArray appended("x");
        address.appendTo(&appended);
        EXPECT_EQ(QByteArray("x") + c.written, appended) << c.text;
    }
    const SocketAddress scoped(HostAddress(in6addr_loopback, 7), 9);
    QByteArray appended;
    scoped.appendTo(&appended);
    EXPECT_EQ(scoped.toString().toUtf8(), appended);
    EXPECT_EQ(QByteArray("[::1%7]:9"), appended);
    EXPECT_TRUE(SocketAddress::isValidText(QStringLiteral("[::1]:1")));
    EXPECT_FALSE(SocketAddress::isValidText(QStringLiteral("10.0.0.5:70000")));
    EXPECT_FALSE(SocketAddress::isValidText(QStringLiteral("")));
    EXPECT_FALSE(SocketAddress::isValidText(QStringLiteral("[::1")));
}

TEST(SocketAddress, converts_to_and_from_os_addresses)
{
    // The "%3" is a scope id, which a link-local address needs to name its interface. It is part
    // of the address compared after the round trip.
    for (const char* text: {"192.0.2.1:3345", "[2001:db8::1]:1", "[fe80::1%3]:4"})
    {
        const SocketAddress address{QString::fromLatin1(text)};
        // sockaddr_storage has room for both IPv4 and IPv6 addresses, and `length` receives the
        // size of the form actually written.
        sockaddr_storage storage;
        socklen_t length = 0;
        ASSERT_TRUE(address.toSockaddr(&storage, &length)) << text;
        EXPECT_EQ(address, SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length)) << text;
    }
    sockaddr_storage storage;
    socklen_t length = 0;
    // A host name has no binary form until it is resolved, and the conversion does not do that.
    EXPECT_FALSE(SocketAddress(QStringLiteral("example.org:1")).toSockaddr(&storage, &length));
    EXPECT_EQ(QStringLiteral("127.0.0.1:0"), SocketAddress::anyPrivateAddress.toString());
}

TEST(HostAddress, local_addresses)
{
    const struct { const char* text; bool local; } cases[] = {
        {"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true}, {"localhost", true},
        {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.1.1", true}, {"169.254.3.4", true}, {"fe80::1", true}, {"fd00::5", true},
        {"fc00::1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false}, {"8.8.8.8", false}, {"2001:db8::1", false},
        {"example.org", false}, {"0.0.0.0", false}, {"11.0.0.1", false},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.local, HostAddress(c.text).isLocal()) << c.text;
}

TEST(KeepAliveOptions, reads_three_numbers_in_braces)
{
    // The order is idle time, interval and probe count, with both times in seconds. Spaces may be
    // left out when reading, but toString() writes them.
    const auto options = KeepAliveOptions::fromString(QStringLiteral("{ 30, 5, 4 }"));
    ASSERT_TRUE(options);
    EXPECT_EQ(std::chrono::seconds(30), options->time);
    EXPECT_EQ(std::chrono::seconds(5), options->interval);
    EXPECT_EQ(4, options->probeCount);
    EXPECT_EQ(QStringLiteral("{ 30, 5, 4 }"), options->toString());
    EXPECT_TRUE(options == KeepAliveOptions::fromString(QStringLiteral("{30,5,4}")));

    // Refused are a wrong count of numbers, missing braces, text that is no number and negative
    // values.
    for (const char* bad: {"", "{}", "{ 1, 2 }", "{ 1, 2, 3, 4 }", "1, 2, 3", "{ a, 2, 3 }", "{ -1, 2, 3 }"})
        EXPECT_FALSE(KeepAliveOptions::fromString(QString::fromLatin1(bad))) << bad;
}

} // namespace vela::network::test
