/*
 * Checks the two formats the cluster layer exchanges: the binary message and the text value stored
 * for a registration. Both are tested from valid samples that must survive encoding and decoding
 * unchanged, and from variants with one thing wrong that decoding must refuse. The three sample
 * messages build on one another, from request to ack to failure, each changing the fields that its
 * type requires or forbids. No server is needed, as everything runs on byte arrays in memory.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "src/cluster/cluster_message.h"
#include "src/cluster/cluster_registration.h"

namespace vela::hpm::cluster::test {

namespace {

// Payload limit handed to decode(). It is inclusive: 1024 bytes are accepted and 1025 refused.
constexpr std::size_t kMaxPayload = 1024;

// A valid request. The session id and payload contain zero bytes and are built with explicit
// lengths, so an encoding that stopped at a zero would lose data and fail the comparison.
ClusterMessage request()
{
    ClusterMessage message;
    message.type = ClusterMessage::Type::connectionRequested;
    message.from = "mediator-1:3345";
    message.to = "mediator-2:3345";
    message.sessionId = QByteArray("s\0ession", 8);
    message.systemId = "system";
    message.serverId = "server";
    message.payload = QByteArray("\x00\xf0\x00\x10", 4);
    return message;
}

// A valid ack made from the request. The system and server ids have to go, as an ack naming a
// server is refused, and a source endpoint has to be added.
ClusterMessage ack()
{
    ClusterMessage message = request();
    message.type = ClusterMessage::Type::connectionAck;
    message.systemId.clear();
    message.serverId.clear();
    message.sourceEndpoint = "198.51.100.7:40001";
    message.overUdp = true;
    return message;
}

// A valid failure made from the ack. The UDP flag and the payload must be cleared, as decoding
// refuses a failure with either, while the result code, refused in an ack, is set.
ClusterMessage failure()
{
    ClusterMessage message = ack();
    message.type = ClusterMessage::Type::forwardingFailed;
    message.sourceEndpoint.clear();
    message.overUdp = false;
    message.payload.clear();
    message.resultCode = 5;
    return message;
}

} // namespace

TEST(ClusterMessage, every_type_survives_encoding)
{
    for (const ClusterMessage& message: {request(), ack(), failure()})
    {
        QString problem;
        const auto decoded = ClusterMessage::decode(message.encode(), kMaxPayload, &problem);
        ASSERT_TRUE(decoded) << problem.toStdString();
        EXPECT_EQ(message, *decoded);
    }
    // The largest payload allowed, exactly at the limit; the case one byte above it is among the
    // malformed ones below.
    ClusterMessage largest = ack();
    largest.payload = QByteArray(kMaxPayload, 'x');
    EXPECT_TRUE(ClusterMessage::decode(largest.encode(), kMaxPayload, nullptr));
}

// Cuts each sample at every length from 0 to one byte short of the whole. None of these prefixes
// may pass as a shorter valid message, so decoding has to notice the end of the data inside any
// field.
TEST(ClusterMessage, every_truncation_is_refused)
{
    for (const ClusterMessage& message: {request(), ack(), failure()})
    {
        const QByteArray encoded = message.encode();
        for (int length = 0; length < encoded.size(); ++length)
            EXPECT_FALSE(ClusterMessage::decode(encoded.left(length), kMaxPayload, nullptr)) << length;
    }
}

// Every case starts from a valid message and breaks one rule, so a refusal can be traced to that
// rule.
TEST(ClusterMessage, malformed_fields_are_refused)
{
    struct Case
    {
        const char* name;
        std::function<QByteArray()> make;
    };
    // Changes a field and then encodes. This relies on encode() writing out invalid messages as
    // they are, leaving the checks to decode().
    auto with = [](ClusterMessage message, std::function<void(ClusterMessage&)> change)
    {
        change(message);
        return message.encode();
    };
    // Overwrites one byte of an encoded request, for values that can't be set through the
    // message's fields.
    auto patched = [](int offset, char value)
    {
        QByteArray data = request().encode();
        data[offset] = value;
        return data;
    };
    // The first four bytes are a fixed header, with the version at offset 2 and the type at offset
    // 3. Types 0 and 4 lie just outside the range of the three valid ones.
    const std::vector<Case> cases{
        {"magic", [&]() { return patched(0, 'X'); }},
        {"version", [&]() { return patched(2, 1); }},
        {"type 0", [&]() { return patched(3, 0); }},
        {"type 4", [&]() { return patched(3, 4); }},
        {"trailing byte", [&]() { return request().encode() + "x"; }},
        {"payload over the limit",
            [&]() { return with(ack(), [](auto& m) { m.payload = QByteArray(kMaxPayload + 1, 'x'); }); }},
        {"empty sender", [&]() { return with(ack(), [](auto& m) { m.from.clear(); }); }},
        {"sender with a space", [&]() { return with(ack(), [](auto& m) { m.from = "a b"; }); }},
        {"receiver with a control character", [&]() { return with(ack(), [](auto& m) { m.to = "a\nb"; }); }},
        {"no session", [&]() { return with(ack(), [](auto& m) { m.sessionId.clear(); }); }},
        {"request without server", [&]() { return with(request(), [](auto& m) { m.serverId.clear(); }); }},
        {"request without system", [&]() { return with(request(), [](auto& m) { m.systemId.clear(); }); }},
        {"ack naming a server", [&]() { return with(ack(), [](auto& m) { m.serverId = "x"; }); }},
        {"ack without payload", [&]() { return with(ack(), [](auto& m) { m.payload.clear(); }); }},
        {"ack with a result code", [&]() { return with(ack(), [](auto& m) { m.resultCode = 5; }); }},
        {"ack without its source", [&]() { return with(ack(), [](auto& m) { m.sourceEndpoint.clear(); }); }},
        {"ack source with a space", [&]() { return with(ack(), [](auto& m) { m.sourceEndpoint = "1.2.3.4 :5"; }); }},
        {"request with a source", [&]() { return with(request(), [](auto& m) { m.sourceEndpoint = "1.2.3.4:5"; }); }},
        {"failure over udp", [&]() { return with(failure(), [](auto& m) { m.overUdp = true; }); }},
        {"unknown flag",
            [&]()
            {
                QByteArray data = request().encode();
                // The flags byte follows the five ids and the (empty) source endpoint.
                const ClusterMessage r = request();
                // Four header bytes, then each id preceded by one length byte, then the length
                // byte of the empty source endpoint. For this request that is 4 + 16 + 16 + 9 + 7
                // + 7 + 1 = 60. A change to the sample's ids is followed, but a change to the
                // field order needs a new sum.
                const int flags = 4 + 1 + r.from.size() + 1 + r.to.size() + 1 + r.sessionId.size()
                    + 1 + r.systemId.size() + 1 + r.serverId.size() + 1;
                data[flags] = 2;
                return data;
            }},
        {"failure with payload", [&]() { return with(failure(), [](auto& m) { m.payload = "x"; }); }},
    };
    for (const Case& c: cases)
    {
        // A refusal must also explain itself. The pointer is optional, as the other tests pass
        // null.
        QString problem;
        EXPECT_FALSE(ClusterMessage::decode(c.make(), kMaxPayload, &problem)) << c.name;
        EXPECT_FALSE(problem.isEmpty()) << c.name;
    }
}

// The stored value is a number, the instance id, a run id and the JSON details, separated by
// single spaces. The system and server ids aren't part of it and are handed to decode()
// separately.
TEST(ClusterRegistration, stored_values_are_checked)
{
    ClusterRegistration registration;
    registration.systemId = "system";
    registration.serverId = "server";
    registration.instanceId = "a:1";
    registration.endpoints = {"192.0.2.1:1", "[2001:db8::1]:2"};
    registration.isListening = true;
    registration.connectionMethods = 5;
    const QByteArray stored = "1700000000000000 a:1 run-1 " + registration.encodeDetails();
    const auto decoded = ClusterRegistration::decode("system", "server", stored);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(registration, *decoded);

    // The first entries lack whole parts, and the double space leaves the run id empty. Then come
    // a first part that isn't a number, broken JSON, and JSON of the wrong shape: an array,
    // another version, a numeric endpoint, a number for a boolean, a negative and a fractional
    // method value, and an endpoint with a space.
    const std::vector<QByteArray> malformed{
        "",
        "1700000000000000",
        "1700000000000000 a:1",
        "1700000000000000 a:1 " + registration.encodeDetails(),
        "1700000000000000 a:1  " + registration.encodeDetails(),
        "x a:1 run-1 " + registration.encodeDetails(),
        "1700000000000000 a:1 run-1 {",
        "1700000000000000 a:1 run-1 []",
        "1700000000000000 a:1 run-1 {\"v\":2,\"endpoints\":[],\"listening\":true,\"methods\":5}",
        "1700000000000000 a:1 run-1 {\"v\":1,\"endpoints\":[1],\"listening\":true,\"methods\":5}",
        "1700000000000000 a:1 run-1 {\"v\":1,\"endpoints\":[],\"listening\":1,\"methods\":5}",
        "1700000000000000 a:1 run-1 {\"v\":1,\"endpoints\":[],\"listening\":true,\"methods\":-1}",
        "1700000000000000 a:1 run-1 {\"v\":1,\"endpoints\":[],\"listening\":true,\"methods\":1.5}",
        "1700000000000000 a:1 run-1 {\"v\":1,\"endpoints\":[\"a b\"],\"listening\":true,\"methods\":5}",
    };
    for (const QByteArray& value: malformed)
        EXPECT_FALSE(ClusterRegistration::decode("system", "server", value)) << value.toStdString();
    // The stored text is the valid one from above, so the empty server id alone causes the
    // refusal.
    EXPECT_FALSE(ClusterRegistration::decode("system", QByteArray(), stored));
}

} // namespace vela::hpm::cluster::test
