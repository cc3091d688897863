#include "platform/hpm/api/endpoint_item.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/hpm/api/mediator_api.h"
#include "platform/stun/attrs/unknown.h"

namespace vela::hpm::api::test {
namespace {

using vela::stun::Message;
using vela::stun::MessageClass;

// One row of the single-endpoint table; an accepted row also states the exact text the parsed
// address must print.
struct ItemCase
{
    QByteArray text;
    PortZero portZero;
    /** Empty: refused. */
    QString expected;
};

QByteArray repeated(char c, int count) { return QByteArray(count, c); }

/** A name of `size` characters made of 63-character labels. */
QByteArray longName(int size)
{
    QByteArray name;
    // Each pass adds a dot, except before the first label, and then up to 63 characters. For 253
    // that gives 63, 127, 191 and finally 253, the last label having 61 characters. The size must
    // not be a multiple of 64, since the name would then end in a dot with no label after it.
    while (name.size() < size)
    {
        if (!name.isEmpty())
            name.append('.');
        name.append(repeated('a', std::min(63, size - name.size())));
    }
    return name;
}

} // namespace

TEST(EndpointItem, reads_literals_and_names_with_a_port)
{
    const auto refused = PortZero::refused;
    const auto allowed = PortZero::allowed;
    const std::vector<ItemCase> cases{
        // Read.
        {"192.0.2.1:3345", refused, "192.0.2.1:3345"},
        {"0.0.0.0:1", refused, "0.0.0.0:1"},
        {"255.255.255.255:65535", refused, "255.255.255.255:65535"},
        {"[2001:db8::7]:80", refused, "[2001:db8::7]:80"},
        {"[::1]:1", refused, "[::1]:1"},
        {"[::ffff:192.0.2.1]:9", refused, "[::ffff:192.0.2.1]:9"},
        {"example.org:443", refused, "example.org:443"},
        {"Server-1.Example.ORG:443", refused, "Server-1.Example.ORG:443"},
        {"localhost:8080", refused, "localhost:8080"},
        {"a:1", refused, "a:1"},
        {"1a.example:1", refused, "1a.example:1"},
        {"host.123a:1", refused, "host.123a:1"},
        {longName(253) + ":1", refused, QString::fromLatin1(longName(253)) + ":1"},
        {repeated('b', 63) + ".org:1", refused, QString::fromLatin1(repeated('b', 63)) + ".org:1"},
        {"192.0.2.1:0", allowed, "192.0.2.1:0"},
        {"[2001:db8::1]:0", allowed, "[2001:db8::1]:0"},
        {"192.0.2.1:5", allowed, "192.0.2.1:5"},

        // Refused: ports.
        {"192.0.2.1:0", refused, {}},
        {"127.0.0.1:99999", allowed, {}},
        {"127.0.0.1:65536", refused, {}},
        {"127.0.0.1:", refused, {}},
        {"127.0.0.1", refused, {}},
        {"127.0.0.1:080", refused, {}},
        {"127.0.0.1:00", allowed, {}},
        {"127.0.0.1:+80", refused, {}},
        {"127.0.0.1:-1", refused, {}},
        {"127.0.0.1:8 0", refused, {}},
        {"127.0.0.1:0x50", refused, {}},
        {"127.0.0.1:1:2", refused, {}},
        {"example.org", refused, {}},

        // Refused: hosts.
        {"", refused, {}},
        {":80", refused, {}},
        {"not an endpoint", allowed, {}},
        {"not an endpoint:60013", allowed, {}},
        {" 192.0.2.1:1", refused, {}},
        {"192.0.2.1 :1", refused, {}},
        {"192.0.2.256:1", refused, {}},
        {"192.0.2:1", refused, {}},
        {"1.2.3.4.5:1", refused, {}},
        {"010.0.0.1:1", refused, {}},
        {QByteArray("192.0.2.1\0x:1", 13), refused, {}},
        {"-host.org:1", refused, {}},
        {"host-.org:1", refused, {}},
        {"ho_st.org:1", refused, {}},
        {"host..org:1", refused, {}},
        {"host.org.:1", refused, {}},
        {".host.org:1", refused, {}},
        {"h\xc3\xa9.org:1", refused, {}},
        {repeated('b', 64) + ".org:1", refused, {}},
        {longName(254) + ":1", refused, {}},
        {"2001:db8::1", refused, {}},
        {"2001:db8::1:80", refused, {}},
        {"[2001:db8::1]", refused, {}},
        {"[2001:db8::1]80", refused, {}},
        {"[2001:db8::1:80", refused, {}},
        {"[192.0.2.1]:80", refused, {}},
        {"[example.org]:80", refused, {}},
        {"[fe80::1%2]:80", refused, {}},
        {"[fe80::1%eth0]:80", refused, {}},
        {"[]:80", refused, {}},
        // A NUL byte inside the item, where a C string would end.
        {QByteArray("192.0.2.1\0:1", 12), refused, {}},
        {QByteArray("192.0\0.2.1:1", 12), refused, {}},
        {QByteArray("192.0.2.1:1\0", 12), refused, {}},
        {QByteArray("host\0.org:1", 11), refused, {}},
    };

    for (const ItemCase& c: cases)
    {
        SCOPED_TRACE(c.text.toStdString() + (c.portZero == allowed ? " (port 0 allowed)" : ""));
        const auto endpoint = readEndpointItem(c.text, c.portZero);
        if (c.expected.isEmpty())
        {
            EXPECT_FALSE(endpoint) << endpoint->toStdString();
            continue;
        }
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(c.expected.toStdString(), endpoint->toStdString());
    }
}

TEST(EndpointItem, list_fails_as_a_whole)
{
    struct ListCase
    {
        QByteArray text;
        int expectedCount; //< -1: refused
    };
    // An empty text is a valid list of no endpoints, but an empty item beside a comma is an error.
    // Duplicates are kept, spaces are not trimmed and a semicolon does not separate items.
    const std::vector<ListCase> cases{
        {"", 0},
        {"192.0.2.1:1", 1},
        {"192.0.2.1:1,[::1]:2,example.org:3", 3},
        {"192.0.2.1:1,192.0.2.1:1", 2},
        {",", -1},
        {"192.0.2.1:1,", -1},
        {",192.0.2.1:1", -1},
        {"192.0.2.1:1,,192.0.2.2:2", -1},
        {"192.0.2.1:1, 192.0.2.2:2", -1},
        {"192.0.2.1:1,not an endpoint", -1},
        {"192.0.2.1:1;192.0.2.2:2", -1},
    };

    const std::vector<SocketAddress> untouched{SocketAddress("203.0.113.1:7")};
    for (const ListCase& c: cases)
    {
        SCOPED_TRACE(c.text.toStdString());
        // The output starts with one address, so the accepted rows also show that the list is
        // replaced, not appended to: "" must leave 0 entries and a single endpoint must leave 1,
        // not 2.
        std::vector<SocketAddress> out = untouched;
        const bool ok = readEndpointItems(c.text, PortZero::refused, &out);
        EXPECT_EQ(c.expectedCount >= 0, ok);
        if (c.expectedCount >= 0)
        {
            EXPECT_EQ(static_cast<std::size_t>(c.expectedCount), out.size());
        }
        else
        {
            EXPECT_EQ(untouched, out) << "a refused list leaves the output as it was";
        }
    }
}

TEST(EndpointItem, every_endpoint_list_of_the_protocol_is_read_strictly)
{
    using vela::stun::attrs::Unknown;

    // The std::function hides the record type, so records of different classes fit in one table.
    struct RecordCase
    {
        const char* name;
        /** Parses a message carrying `value` in the record's endpoint list; the error on failure. */
        std::function<bool(const QByteArray& value, QString* error)> parse;
        bool portZeroAllowed;
        const char* attribute;
    };

    // Each record with its required fields, and the endpoint list under test replaced.
    auto recordCase =
        [](const char* name, auto record, MessageClass messageClass, int type, bool portZeroAllowed,
            const char* attribute)
        {
            using Record = decltype(record);
            Message good(vela::stun::Header(messageClass, Record::kMethod));
            record.serialize(&good);
            return RecordCase{name,
                [good, type](const QByteArray& value, QString* error)
                {
                    // Works on a copy, so the values tried on one case do not affect each other.
                    // The list written by serialize is erased first, then the raw bytes go in as
                    // an Unknown attribute, which allows text that the record's own writer would
                    // not produce from real addresses.
                    Message message = good;
                    message.eraseAttribute(type);
                    message.newAttribute<Unknown>(type, value);
                    Record parsed;
                    const bool ok = parsed.parse(message);
                    *error = parsed.errorText();
                    return ok;
                },
                portZeroAllowed,
                attribute};
        };

    // These fields are filled so that the endpoint list is the one thing that can make parsing
    // fail.
    ConnectRequest connect;
    connect.destinationHostName = "server.system";
    connect.originatingPeerId = "client";
    connect.connectSessionId = "session";
    ConnectResponse connectResponse;
    connectResponse.destinationHostFullName = "server.system";
    ConnectionAckRequest ack;
    ack.connectSessionId = "session";
    ConnectionRequestedEvent event;
    event.connectSessionId = "session";
    event.originatingPeerId = "client";
    ClientBindRequest clientBind;
    clientBind.originatingPeerId = "client";

    const auto request = MessageClass::request;
    const auto response = MessageClass::successResponse;
    const auto indication = MessageClass::indication;
    // Port 0 is accepted in the connect request's UDP list and refused in the other lists here,
    // including the UDP list of the connect response.
    const std::vector<RecordCase> cases{
        recordCase("connect", connect, request, udpEndpointListAttribute, true, "UdpEndpointList"),
        recordCase("connect response tcp", connectResponse, response, tcpEndpointListAttribute, false,
            "TcpEndpointList"),
        recordCase("connect response udp", connectResponse, response, udpEndpointListAttribute, false,
            "UdpEndpointList"),
        recordCase("ack tcp", ack, request, tcpEndpointListAttribute, false, "TcpEndpointList"),
        recordCase("ack udp", ack, request, udpEndpointListAttribute, false, "UdpEndpointList"),
        recordCase("event udp", event, indication, udpEndpointListAttribute, false, "UdpEndpointList"),
        recordCase("event tcp reverse", event, indication, tcpReverseEndpointListAttribute, false,
            "TcpReverseEndpointList"),
        recordCase("client bind", clientBind, request, tcpReverseEndpointListAttribute, false,
            "TcpReverseEndpointList"),
        recordCase("resolve peer response", ResolvePeerResponse(), response, publicEndpointListAttribute,
            false, "PublicEndpointList"),
    };

    for (const RecordCase& c: cases)
    {
        SCOPED_TRACE(c.name);
        const QString malformed = QStringLiteral("Attribute %1 is malformed").arg(c.attribute);
        QString error;

        EXPECT_TRUE(c.parse("192.0.2.1:1,[2001:db8::1]:2,host.example:3", &error)) << error.toStdString();
        // An empty attribute is an empty list, not a malformed one.
        EXPECT_TRUE(c.parse("", &error)) << error.toStdString();

        // The third value has a good endpoint before the bad one, so a record that kept the
        // readable part and reported success would fail here.
        for (const QByteArray& bad: {QByteArray("not an endpoint"), QByteArray("127.0.0.1:99999"),
            QByteArray("192.0.2.1:1,not an endpoint:60013"), QByteArray("2001:db8::1")})
        {
            SCOPED_TRACE(bad.toStdString());
            EXPECT_FALSE(c.parse(bad, &error));
            EXPECT_EQ(malformed, error);
        }

        EXPECT_EQ(c.portZeroAllowed, c.parse("192.0.2.1:0", &error));
        if (!c.portZeroAllowed)
        {
            // The parse call above overwrote error, so this is the text for port 0 and not one
            // left from the loop.
            EXPECT_EQ(malformed, error);
        }
    }
}

} // namespace vela::hpm::api::test
