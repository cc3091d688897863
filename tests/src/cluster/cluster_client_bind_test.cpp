/*
 * Checks the two encodings of a client bind in memory: the text value kept in the store and the
 * binary announcement that contains it. bind() and event() build valid samples. The tests encode
 * these and compare the decoded result, or damage them in one respect and expect a refusal. The
 * client id is not part of the text value and is passed beside it, while an announcement carries
 * both.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "src/cluster/cluster_client_binds.h"

namespace vela::hpm::cluster::test {

namespace {

ClusterClientBind bind()
{
    ClusterClientBind bind;
    // The length is given because the id contains a zero byte: built from the bare literal, the
    // array would stop after "cl". It shows that ids are handled as bytes, not as C strings.
    bind.clientId = QByteArray("cl\0ient", 7);
    bind.instanceId = "mediator-1:3345";
    bind.run = "0b8f7c1e-5d0c-4c4e-9a53-2f8d7b1c6a90";
    // One IPv4 and one bracketed IPv6 endpoint, because the colons inside the latter must not be
    // taken for the one before the port.
    bind.endpoints = {SocketAddress("127.0.0.1:7001"), SocketAddress("[::1]:7002")};
    return bind;
}

ClusterClientBindEvent event(ClusterClientBindEvent::Type type)
{
    ClusterClientBindEvent event;
    event.type = type;
    // Eight different bytes, so a swapped or dropped byte changes the number.
    event.sequence = 0x0102030405060708ull;
    event.bind = bind();
    // encode() leaves the endpoints of an unbound out. They are cleared here too, or the decoded
    // event would not equal the one sent.
    if (type == ClusterClientBindEvent::Type::unbound)
        event.bind.endpoints.clear();
    return event;
}

// Both the round trip and the truncation test loop over this list, so a new type has to be added
// here to be covered.
const std::vector<ClusterClientBindEvent::Type> kTypes{
    ClusterClientBindEvent::Type::bound,
    ClusterClientBindEvent::Type::rewritten,
    ClusterClientBindEvent::Type::unbound,
};

} // namespace

TEST(ClusterClientBind, values_and_announcements_survive_encoding)
{
    const ClusterClientBind original = bind();
    // The exact text is pinned because instances read each other's values: instance, run, then the
    // endpoints, with one space between fields.
    EXPECT_EQ("mediator-1:3345 0b8f7c1e-5d0c-4c4e-9a53-2f8d7b1c6a90 127.0.0.1:7001 [::1]:7002",
        original.encodeValue());
    QString problem;
    const auto value = ClusterClientBind::decodeValue(original.clientId, original.encodeValue(), true, &problem);
    ASSERT_TRUE(value) << problem.toStdString();
    EXPECT_EQ(original, *value);

    for (const auto type: kTypes)
    {
        const ClusterClientBindEvent sent = event(type);
        const auto received = ClusterClientBindEvent::decode(sent.encode(), &problem);
        ASSERT_TRUE(received) << toString(type).toStdString() << ": " << problem.toStdString();
        EXPECT_EQ(sent, *received);
    }

    // The limits have to fit together: a bind with the longest id and the highest number of
    // endpoints must still be accepted.
    ClusterClientBind largest = bind();
    largest.clientId = QByteArray(ClusterClientBind::kMaxClientIdLength, 'c');
    largest.endpoints.assign(ClusterClientBind::kMaxEndpoints, SocketAddress("[2001:db8::1234:5678]:65535"));
    ClusterClientBindEvent big = event(ClusterClientBindEvent::Type::bound);
    big.bind = largest;
    EXPECT_TRUE(ClusterClientBindEvent::decode(big.encode(), &problem)) << problem.toStdString();
}

TEST(ClusterClientBind, every_truncation_and_every_extra_byte_is_refused)
{
    for (const auto type: kTypes)
    {
        const QByteArray encoded = event(type).encode();
        // Starts at 0, so empty input is covered, and stops one byte short of the complete
        // message.
        for (int length = 0; length < encoded.size(); ++length)
            EXPECT_FALSE(ClusterClientBindEvent::decode(encoded.left(length), nullptr)) << length;
        // The decoder has to account for the whole input, not just find a valid beginning.
        EXPECT_FALSE(ClusterClientBindEvent::decode(encoded + 'x', nullptr));
    }
}

TEST(ClusterClientBind, malformed_values_are_refused)
{
    struct Case
    {
        const char* name;
        QByteArray clientId;
        QByteArray value;
        bool endpointsRequired;
    };
    const QByteArray id = "client";
    // A valid instance and run, so that a case built on it fails for the reason in its name.
    const QByteArray head = "mediator-1 run-1";
    // Length cases go one past the limit. The literal with the control character is split because
    // a hex escape takes in all hex digits that follow: "\x01ator" would swallow the "a".
    const std::vector<Case> cases{
        {"empty client id", "", head + " 127.0.0.1:1", true},
        {"client id too long", QByteArray(ClusterClientBind::kMaxClientIdLength + 1, 'c'), head + " 127.0.0.1:1", true},
        {"empty", id, "", true},
        {"instance only", id, "mediator-1", true},
        {"no endpoint", id, head, true},
        {"doubled space", id, "mediator-1  run-1 127.0.0.1:1", true},
        {"trailing space", id, head + " 127.0.0.1:1 ", true},
        {"leading space", id, " " + head + " 127.0.0.1:1", true},
        {"control character in the instance", id, "medi\x01" "ator run-1 127.0.0.1:1", true},
        {"instance too long", id, QByteArray(ClusterSettings::kMaxInstanceIdLength + 1, 'i') + " run 127.0.0.1:1", true},
        {"run too long", id, "mediator-1 " + QByteArray(ClusterClientBind::kMaxRunLength + 1, 'r') + " 127.0.0.1:1", true},
        {"not an endpoint", id, head + " nowhere:port", true},
        {"port 0", id, head + " 127.0.0.1:0", true},
        {"no port", id, head + " 127.0.0.1", true},
        {"port out of range", id, head + " 127.0.0.1:65536", true},
        {"too many endpoints", id, head + QByteArray(" 127.0.0.1:1").repeated(ClusterClientBind::kMaxEndpoints + 1), true},
        {"too long", id, head + " 127.0.0.1:1" + QByteArray(ClusterClientBind::kMaxValueLength, 'x'), true},
    };
    for (const Case& c: cases)
    {
        QString problem;
        EXPECT_FALSE(ClusterClientBind::decodeValue(c.clientId, c.value, c.endpointsRequired, &problem)) << c.name;
        EXPECT_FALSE(problem.isEmpty()) << c.name;
    }
    // The same value as in the "no endpoint" case. It passes here, so the flag alone decides.
    EXPECT_TRUE(ClusterClientBind::decodeValue(id, head, /*endpointsRequired*/ false, nullptr));
}

TEST(ClusterClientBind, malformed_announcements_are_refused)
{
    const QByteArray bound = event(ClusterClientBindEvent::Type::bound).encode();
    auto changed = [&](int position, char byte)
    {
        // Works on a copy, so each case differs from the valid message in one byte.
        QByteArray data = bound;
        data[position] = byte;
        return data;
    };
    ClusterClientBindEvent unboundWithEndpoints = event(ClusterClientBindEvent::Type::unbound);
    // encode() leaves the endpoints of an unbound out: made by hand here.
    QByteArray withEndpoints = unboundWithEndpoints.encode();
    {
        const QByteArray value = bind().encodeValue();
        // Cuts off the value and the two length bytes before it. Without endpoints the value has
        // 15 + 1 + 36 = 52 bytes, so 54 go.
        withEndpoints = withEndpoints.left(withEndpoints.size() - unboundWithEndpoints.bind.encodeValue().size() - 2);
        // The length is written high byte first. With both endpoints the value has 52 + 15 + 11 =
        // 78 bytes, giving the bytes 0 and 78.
        withEndpoints.append(static_cast<char>(value.size() >> 8));
        withEndpoints.append(static_cast<char>(value.size() & 0xff));
        withEndpoints.append(value);
    }
    ClusterClientBindEvent boundWithoutEndpoints = event(ClusterClientBindEvent::Type::bound);
    boundWithoutEndpoints.bind.endpoints.clear();

    // The magic starts at offset 0, the version is at 2 and the type at 3. Valid types are 1 to 3,
    // so 0 and 4 lie just outside. The client id length starts at 12, and 0xff there claims at
    // least 255 bytes, more than the whole message has.
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"magic", changed(0, 'X')},
        {"version", changed(2, 2)},
        {"type 0", changed(3, 0)},
        {"type 4", changed(3, 4)},
        {"unbound with endpoints", withEndpoints},
        {"bound without endpoints", boundWithoutEndpoints.encode()},
        {"client id length past the end", changed(12, static_cast<char>(0xff))},
    };
    for (const auto& [name, data]: cases)
    {
        QString problem;
        EXPECT_FALSE(ClusterClientBindEvent::decode(data, &problem)) << name;
        EXPECT_FALSE(problem.isEmpty()) << name;
    }
}

} // namespace vela::hpm::cluster::test
