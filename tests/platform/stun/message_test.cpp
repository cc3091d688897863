/*
 * Builds, serializes, parses and alters STUN messages and checks both the values read back and the
 * bytes written. Published sample messages and hand-made hex pin the wire format. Round trips do
 * the rest: a message gets its attributes with newAttribute, is closed with insertIntegrity and
 * insertFingerprint, then serialized and parsed again. Input that has to parse mostly goes through
 * parseOrFail, while input that has to fail goes to MessageParser::parseDatagram directly. The
 * tests share no state, so they can run alone and in any order.
 */
#include "platform/stun/message.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/stun/message_parser.h"
#include "tests/platform/stun/rfc5769_vectors.h"

namespace vela::stun::test {
namespace {

// A failed parse is recorded together with the parser's error text, but EXPECT_TRUE does not stop
// the test, and the message is returned as the parser left it. A pointer from getAttribute can
// therefore still be null after this call.
Message parseOrFail(const QByteArray& bytes)
{
    Message message;
    QString error;
    EXPECT_TRUE(MessageParser::parseDatagram(bytes, &message, &error)) << error.toStdString();
    return message;
}

TEST(StunMessage, rfc5769_sample_request_verifies)
{
    const Message message = parseOrFail(rfc5769Request());
    EXPECT_EQ(MessageClass::request, message.header.messageClass);
    EXPECT_EQ(kBindingMethod, message.header.method);
    EXPECT_EQ(fromHex("b7e7a701bc34d686fa87dfae"), message.header.transactionId);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer: a missing
    // SOFTWARE has to end the test here.
    ASSERT_NE(nullptr, message.getAttribute<attrs::Software>());
    EXPECT_EQ(QByteArray("STUN test client"), message.getAttribute<attrs::Software>()->getString());
    EXPECT_TRUE(message.hasFingerprint());

    // The two failing checks change one input each, so a check that ignored the name or the
    // password would be noticed.
    EXPECT_TRUE(message.verifyIntegrity(kRfc5769UserName, kRfc5769Password));
    EXPECT_FALSE(message.verifyIntegrity(kRfc5769UserName, "wrong password"));
    EXPECT_FALSE(message.verifyIntegrity("someone:else", kRfc5769Password));

    // PRIORITY (0x0024) is comprehension-required and not ours.
    EXPECT_EQ(std::vector<int>{0x0024}, message.unknownComprehensionRequiredAttributes());
}

TEST(StunMessage, rfc5769_responses_verify_and_carry_the_mapped_address)
{
    const struct
    {
        QByteArray bytes;
        SocketAddress mappedAddress;
    } cases[] = {
        {rfc5769Ipv4Response(), SocketAddress("192.0.2.1:32853")},
        {rfc5769Ipv6Response(), SocketAddress("[2001:db8:1234:5678:11:2233:4455:6677]:32853")},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.mappedAddress.toStdString());
        const Message message = parseOrFail(testCase.bytes);
        EXPECT_EQ(MessageClass::successResponse, message.header.messageClass);
        ASSERT_NE(nullptr, message.getAttribute<attrs::XorMappedAddress>());
        EXPECT_EQ(testCase.mappedAddress, message.getAttribute<attrs::XorMappedAddress>()->address());
        // These responses carry no USERNAME, so the key is given directly instead of being looked
        // up with a name.
        EXPECT_TRUE(message.verifyIntegrityKey(kRfc5769Password));
        EXPECT_FALSE(message.verifyIntegrityKey("VOkJxbRl1RmTxUk/WvJxBT"));

        // Written again by us, the same content gives the same bytes (zero padding aside: the
        // vector pads SOFTWARE with a space).
        Message rebuilt(message.header);
        // The attributes are added in the vector's order, because the bytes are compared one by
        // one up to the end of the address. The copied header matters too: it carries the
        // transaction id, which goes into the XOR of an IPv6 address.
        rebuilt.newAttribute<attrs::Software>(QByteArray("test vector"));
        rebuilt.newAttribute<attrs::XorMappedAddress>(testCase.mappedAddress);
        rebuilt.insertIntegrity(QByteArray(), kRfc5769Password);
        // insertIntegrity also adds a USERNAME, which the vector does not have; left in, it would
        // make the written message longer than the sample. The HMAC still verifies below after the
        // removal, since it is computed over what is finally written.
        rebuilt.eraseAttribute(attrs::UserName::kType);
        rebuilt.insertFingerprint();
        const QByteArray written = rebuilt.serialize();
        EXPECT_EQ(testCase.bytes.size(), written.size());
        QByteArray expected = testCase.bytes;
        // Offset 35 is the single padding byte of SOFTWARE: 20 bytes of header, 4 of attribute
        // head and the 11 characters of "test vector" fill offsets 0 to 34.
        expected[20 + 4 + 11] = '\0'; //< our padding is zero, the vector's is a space
        // Integrity and fingerprint differ with the padding; the rest is the same.
        const int addressEnd = 36 + (testCase.mappedAddress.address().isIpV6() ? 24 : 12);
        // SOFTWARE ends at offset 36. The address attribute adds a 4-byte head and a value of 8
        // bytes for IPv4 or 20 for IPv6, so 48 or 60 bytes are compared, the length field and the
        // transaction id included.
        EXPECT_EQ(expected.left(addressEnd).toHex(), written.left(addressEnd).toHex());
        EXPECT_TRUE(parseOrFail(written).verifyIntegrityKey(kRfc5769Password));
    }
}

TEST(StunMessage, built_message_round_trips_with_integrity_and_fingerprint)
{
    Message message(Header(MessageClass::request, 0x56));
    message.newAttribute<attrs::Software>(QByteArray("vela"));
    message.insertIntegrity("system-1", "secret key");
    message.insertFingerprint();
    // Added after the integrity: still written before it.
    message.newAttribute<extension::attrs::SystemId>(QByteArray("system-1"));
    message.newAttribute<attrs::XorMappedAddress>(SocketAddress("[2001:db8::5]:4000"));

    const QByteArray bytes = message.serialize();
    EXPECT_EQ(0, bytes.size() % 4);
    // The length field is big-endian and leaves out the 20-byte header. Without the casts a byte
    // of 0x80 or more could be sign-extended as a negative char.
    EXPECT_EQ(bytes.size() - 20, (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]));

    const Message parsed = parseOrFail(bytes);
    EXPECT_EQ(message.header, parsed.header);
    EXPECT_TRUE(parsed.verifyIntegrity("system-1", "secret key"));
    EXPECT_FALSE(parsed.verifyIntegrity("system-1", "other key"));
    EXPECT_FALSE(parsed.verifyIntegrity("system-2", "secret key"));
    ASSERT_NE(nullptr, parsed.getAttribute<extension::attrs::SystemId>());
    EXPECT_EQ(QByteArray("system-1"), parsed.getAttribute<extension::attrs::SystemId>()->getString());
    EXPECT_EQ(SocketAddress("[2001:db8::5]:4000"),
        parsed.getAttribute<attrs::XorMappedAddress>()->address());
    // The last two attributes on the wire are MESSAGE-INTEGRITY and FINGERPRINT.
    ASSERT_GE(parsed.attributeCount(), 2u);
    EXPECT_EQ(attrs::MessageIntegrity::kType, parsed.attributes()[parsed.attributeCount() - 2]->getType());
    EXPECT_EQ(attrs::Fingerprint::kType, parsed.attributes().back()->getType());

    // A locally built message verifies too.
    EXPECT_TRUE(message.verifyIntegrity("system-1", "secret key"));
    EXPECT_FALSE(message.verifyIntegrity("system-1", "other key"));

    // A copy is independent of the original.
    Message copy = parsed;
    copy.newAttribute<extension::attrs::ServerId>(QByteArray("server"));
    EXPECT_FALSE(parsed.hasAttribute(extension::attrs::ServerId::kType));
    EXPECT_TRUE(copy.hasAttribute(extension::attrs::ServerId::kType));
}

TEST(StunMessage, a_shared_attribute_block_reads_and_encodes_as_its_attributes)
{
    // The same three attributes go either straight into a message or into a block. "odd" has 3
    // characters and so needs a padding byte, and -1 shows whether the sign survives encoding.
    const auto addShared = [](Message* message) {
        message->newAttribute<attrs::IntAttribute>(0x8101, 7);
        message->newAttribute<attrs::Software>(QByteArray("odd"));
        message->newAttribute<attrs::IntAttribute>(0x8102, -1);
    };
    // Both messages use this one header: a second Header would bring its own transaction id, and
    // the bytes could not be equal.
    const Header header(MessageClass::successResponse, 0x56);
    const auto build = [&](bool withBlock) {
        Message message(header);
        message.newAttribute<extension::attrs::SystemId>(QByteArray("system-1"));
        if (withBlock)
        {
            Message shared;
            addShared(&shared);
            // share takes over the filled message, so `shared` must not be used after this.
            message.newAttribute<attrs::AttributeBlock>(attrs::AttributeBlock::share(std::move(shared)));
        }
        else
        {
            addShared(&message);
        }
        message.newAttribute<attrs::XorMappedAddress>(SocketAddress("192.0.2.7:4000"));
        message.insertIntegrity("system-1", "secret key");
        message.insertFingerprint();
        return message;
    };

    const Message plain = build(false);
    const Message blocked = build(true);
    // The same bytes, the block's attributes in its place; integrity computed over them.
    EXPECT_EQ(plain.serialize().toHex(), blocked.serialize().toHex());
    EXPECT_TRUE(blocked.verifyIntegrity("system-1", "secret key"));
    // The count is of single attributes: the block adds three to it, not one.
    EXPECT_EQ(plain.attributeCount(), blocked.attributeCount());
    ASSERT_NE(nullptr, blocked.getAttribute<attrs::Software>());
    EXPECT_EQ(QByteArray("odd"), blocked.getAttribute<attrs::Software>()->getString());
    ASSERT_NE(nullptr, blocked.getAttribute<attrs::IntAttribute>(0x8102));
    EXPECT_EQ(-1, blocked.getAttribute<attrs::IntAttribute>(0x8102)->value());
    const Message parsed = parseOrFail(blocked.serialize());
    EXPECT_TRUE(parsed.hasAttribute(0x8101));
    EXPECT_EQ(QByteArray("odd"), parsed.getAttribute<attrs::Software>()->getString());

    // Changing one of its types turns the block into attributes of the message's own: the
    // result is what the same change gives without a block, and other messages keep the block.
    const struct
    {
        const char* name;
        std::function<void(Message*)> change;
    } changes[] = {
        {"replace", [](Message* m) { m->newAttribute<attrs::IntAttribute>(0x8101, 9); }},
        {"erase", [](Message* m) { m->eraseAttribute(attrs::Software::kType); }},
        {"add another", [](Message* m) { m->newAttribute<attrs::IntAttribute>(0x8103, 3); }},
    };
    // The first two changes touch a type that the block holds, the third adds one that it does
    // not. Each is applied to a copy of the plain message as well, which gives the expected bytes.
    for (const auto& change: changes)
    {
        SCOPED_TRACE(change.name);
        Message expected = plain;
        change.change(&expected);
        Message copy = blocked;
        change.change(&copy);
        EXPECT_EQ(expected.serialize().toHex(), copy.serialize().toHex());
        EXPECT_EQ(expected.attributeCount(), copy.attributeCount());
        // The copy started out with the same block as `blocked`; a change that leaked into the
        // shared attributes would show here.
        EXPECT_EQ(plain.serialize().toHex(), blocked.serialize().toHex());
    }

    // A block whose type is already in the message takes its place.
    Message twice = build(false);
    Message shared;
    shared.newAttribute<attrs::IntAttribute>(0x8101, 11);
    twice.newAttribute<attrs::AttributeBlock>(attrs::AttributeBlock::share(std::move(shared)));
    // 0x8101 was 7 in the message and is 11 in the block. The count stays the same because the old
    // attribute is replaced, not kept beside the new one.
    EXPECT_EQ(plain.attributeCount(), twice.attributeCount());
    ASSERT_NE(nullptr, twice.getAttribute<attrs::IntAttribute>(0x8101));
    EXPECT_EQ(11, twice.getAttribute<attrs::IntAttribute>(0x8101)->value());
    // The block came in after insertIntegrity, so this also shows that the HMAC follows later
    // changes to the message.
    EXPECT_TRUE(parseOrFail(twice.serialize()).verifyIntegrity("system-1", "secret key"));
}

TEST(StunMessage, integrity_is_checked_over_the_bytes_received)
{
    Message message(Header(MessageClass::request, 0x51));
    message.newAttribute<extension::attrs::SystemId>(QByteArray("sys"));
    message.insertIntegrity("sys", "key");
    QByteArray bytes = message.serialize();

    // Padding bytes of USERNAME ("sys" + 1 byte) are covered by the HMAC as received: a
    // re-encoding would hide the change, the check over the received bytes does not.
    const int userNamePadding = 20 + 8 + 4 + 3; //< header, SystemId, USERNAME head and value
    // Offset 35: SystemId takes 8 bytes (4 of head, "sys" and a padding byte), and the USERNAME
    // that insertIntegrity adds comes right after it. The assertion ends the test if that layout
    // changes, since the patch would then hit some other byte.
    ASSERT_EQ('\0', bytes[userNamePadding]);
    bytes[userNamePadding] = 'x';
    // No fingerprint was inserted, so the changed byte gets past the parser and is left for the
    // HMAC check to notice.
    const Message tampered = parseOrFail(bytes);
    EXPECT_FALSE(tampered.verifyIntegrity("sys", "key"));

    // A message without MESSAGE-INTEGRITY never verifies.
    Message plain(Header(MessageClass::request, 0x51));
    plain.newAttribute<attrs::UserName>(QByteArray("sys"));
    EXPECT_FALSE(parseOrFail(plain.serialize()).verifyIntegrity("sys", "key"));
}

TEST(StunMessage, first_duplicate_wins_and_attributes_after_integrity_are_ignored)
{
    // Hand-made: SOFTWARE "a", SOFTWARE "b", MESSAGE-INTEGRITY (zeros), SERVER-ID after it.
    const QByteArray bytes = fromHex(
        "0001 0030 2112a442 000102030405060708090a0b"
        "8022 0001 61000000"
        "8022 0001 62000000"
        "0008 0014 0000000000000000000000000000000000000000"
        "e002 0002 7878 0000");
    // The length 0x30 is 48: two SOFTWARE attributes of 8 bytes each, MESSAGE-INTEGRITY of 24 (4 +
    // 20) and SERVER-ID of 8.
    const Message message = parseOrFail(bytes);
    ASSERT_NE(nullptr, message.getAttribute<attrs::Software>());
    EXPECT_EQ(QByteArray("a"), message.getAttribute<attrs::Software>()->getString());
    // hasIntegrity reports presence alone. Parsing accepted an HMAC of zeros because checking it
    // is left to the verify methods.
    EXPECT_TRUE(message.hasIntegrity());
    EXPECT_FALSE(message.hasAttribute(extension::attrs::ServerId::kType));
    // Two of the four are left: the first SOFTWARE and MESSAGE-INTEGRITY.
    EXPECT_EQ(2u, message.attributeCount());
}

TEST(StunMessage, malformed_input_fails_to_parse)
{
    Message valid(Header(MessageClass::request, 0x52));
    valid.newAttribute<attrs::Software>(QByteArray("abcde"));
    valid.insertIntegrity("user", "key");
    valid.insertFingerprint();
    const QByteArray good = valid.serialize();
    // The message has to parse before it is patched, or the cases below could fail for a reason
    // that was there already. It has 72 bytes: header 20, SOFTWARE 12 (4 + 5 + 3 of padding),
    // USERNAME 8, MESSAGE-INTEGRITY 24 and FINGERPRINT 8.
    ASSERT_TRUE(MessageParser::parseDatagram(good, &valid));

    // Changes a copy, so `good` stays intact for the cases that follow and for the HMAC checks at
    // the end.
    auto patched = [&](int offset, char value)
    {
        QByteArray bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    // `length` counts what follows the header, high byte first: the 52 of `good` would be written
    // as 0x00 0x34.
    auto withLength = [&](QByteArray bytes, int length)
    {
        bytes[2] = static_cast<char>(length >> 8);
        bytes[3] = static_cast<char>(length & 0xFF);
        return bytes;
    };

    // With 52 bytes after the header of `good`, the three length cases announce 50, 56 and 44. The
    // attribute past the end claims 16 bytes where 4 follow, the ERROR-CODE holds class 1 and
    // number 99 (0x63), and the last case announces 65532 bytes after a header that stands alone.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"truncated header", good.left(19)},
        {"first bits set", patched(0, static_cast<char>(0x40))},
        {"bad magic cookie", patched(4, 0x22)},
        {"length not a multiple of 4", withLength(good, good.size() - 20 - 2)},
        {"length beyond the input", withLength(good, good.size() - 20 + 4)},
        {"length short of the input", withLength(good, good.size() - 20 - 8)},
        {"attribute past the end", withLength(fromHex(
            "0001 0008 2112a442 000102030405060708090a0b 8022 0010 61626364"), 8)},
        {"wrong fingerprint", patched(good.size() - 1, static_cast<char>(good[good.size() - 1] ^ 1))},
        {"fingerprint not last", fromHex(
            "0001 0010 2112a442 000102030405060708090a0b 8028 0004 00000000 8022 0000 ") + QByteArray(4, '\0')},
        {"malformed XOR-MAPPED-ADDRESS family", fromHex(
            "0101 000c 2112a442 000102030405060708090a0b 0020 0008 0003 a147 e112a643")},
        {"malformed MESSAGE-INTEGRITY size", fromHex(
            "0001 0008 2112a442 000102030405060708090a0b 0008 0004 00000000")},
        {"malformed ERROR-CODE class", fromHex(
            "0111 0008 2112a442 000102030405060708090a0b 0009 0004 00000163")},
        {"too big", withLength(QByteArray(20, '\0').replace(4, 4, fromHex("2112a442")), 0xFFFC)},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        Message message;
        QString error;
        EXPECT_FALSE(MessageParser::parseDatagram(testCase.bytes, &message, &error));
        EXPECT_FALSE(error.isEmpty());
    }

    // Wrong or missing integrity parses but does not verify.
    Message message;
    ASSERT_TRUE(MessageParser::parseDatagram(good, &message));
    EXPECT_TRUE(message.verifyIntegrity("user", "key"));
    QByteArray wrongHmac = good;
    // Offset 44 with these attributes. The 20 here is the size of the HMAC; the 20 subtracted
    // below for the shortened message is the header, and the two results are equal only by chance.
    const int hmacStart = good.size() - 8 - 20;
    wrongHmac[hmacStart] = static_cast<char>(wrongHmac[hmacStart] ^ 0x01);
    // Drop the fingerprint (it would catch the change first) by cutting it off.
    wrongHmac = withLength(wrongHmac.left(good.size() - 8), good.size() - 8 - 20);
    // Cutting off FINGERPRINT does not break the HMAC by itself, since that is computed as if the
    // message ended with MESSAGE-INTEGRITY. The failure expected next comes from the flipped bit.
    ASSERT_TRUE(MessageParser::parseDatagram(wrongHmac, &message));
    EXPECT_FALSE(message.verifyIntegrity("user", "key"));
}

TEST(StunMessage, address_attributes_of_both_families)
{
    const SocketAddress addresses[] = {
        SocketAddress("10.1.2.3:1"), SocketAddress("[fe80::1:2]:65535"),
        SocketAddress("[::ffff:192.0.2.7]:99")};
    for (const SocketAddress& address: addresses)
    {
        SCOPED_TRACE(address.toStdString());
        Message message(Header(MessageClass::successResponse, kBindingMethod));
        message.newAttribute<attrs::XorMappedAddress>(address);
        message.newAttribute<attrs::MappedAddress>(address);
        const Message parsed = parseOrFail(message.serialize());
        // An IPv4-mapped address travels as IPv4.
        const SocketAddress expected = address.address().isIpV6() && address.address().ipV4()
            ? SocketAddress(HostAddress(*address.address().ipV4()), address.port())
            : address;
        EXPECT_EQ(expected, parsed.getAttribute<attrs::XorMappedAddress>()->address());
        EXPECT_EQ(expected, parsed.getAttribute<attrs::MappedAddress>()->address());
    }
}

TEST(StunMessage, nat_behaviour_attributes_round_trip)
{
    const bool flags[][2] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& flag: flags)
    {
        SCOPED_TRACE(::testing::Message() << "change ip " << flag[0] << ", change port " << flag[1]);
        Message message(Header(MessageClass::request, kBindingMethod));
        message.newAttribute<attrs::ChangeRequest>(flag[0], flag[1]);
        const QByteArray bytes = message.serialize();
        // Type 0x0003, length 4, flags in the last byte: 0x4 change IP, 0x2 change port.
        ASSERT_EQ(28, bytes.size());
        EXPECT_EQ(QByteArray::fromHex("00030004"), bytes.mid(20, 4));
        // Offset 27 is the last of the 28 bytes: header 20, attribute head 4, value 4. With both
        // flags set it holds 6.
        EXPECT_EQ((flag[0] ? 4 : 0) | (flag[1] ? 2 : 0), bytes.at(27));
        const Message parsed = parseOrFail(bytes);
        const auto* change = parsed.getAttribute<attrs::ChangeRequest>();
        ASSERT_NE(nullptr, change);
        EXPECT_EQ(flag[0], change->changeIp());
        EXPECT_EQ(flag[1], change->changePort());
    }

    Message answer(Header(MessageClass::successResponse, kBindingMethod));
    answer.newAttribute<attrs::ResponseOrigin>(SocketAddress("192.0.2.1:3345"));
    answer.newAttribute<attrs::OtherAddress>(SocketAddress("192.0.2.2:3346"));
    const QByteArray bytes = answer.serialize();
    // Not XOR-ed: the MAPPED-ADDRESS format (family 1, port, address).
    EXPECT_TRUE(bytes.contains(QByteArray::fromHex("802b000800010d11c0000201")));
    const Message parsed = parseOrFail(bytes);
    EXPECT_EQ(SocketAddress("192.0.2.1:3345"), parsed.getAttribute<attrs::ResponseOrigin>()->address());
    EXPECT_EQ(SocketAddress("192.0.2.2:3346"), parsed.getAttribute<attrs::OtherAddress>()->address());

    // A CHANGE-REQUEST of another size is malformed.
    Message bad(Header(MessageClass::request, kBindingMethod));
    // Unknown writes the given bytes under the given type, which makes a CHANGE-REQUEST of 8 bytes
    // possible; the typed attribute writes 4.
    bad.newAttribute<attrs::Unknown>(attrs::ChangeRequest::kType, QByteArray(8, '\0'));
    Message out;
    EXPECT_FALSE(MessageParser::parseDatagram(bad.serialize(), &out));
}

TEST(StunMessage, error_code_and_unknown_attributes)
{
    Message message(Header(MessageClass::errorResponse, 0x123));
    message.newAttribute<attrs::ErrorCode>(420, QByteArray("Unknown Attribute"));
    // Three types of 2 bytes each take 6 bytes, so 2 bytes of padding follow. They must not come
    // back as a fourth type.
    message.newAttribute<attrs::UnknownAttributes>(std::vector<int>{0x24, 0x7777, 0x25});
    const Message parsed = parseOrFail(message.serialize());
    EXPECT_EQ(MessageClass::errorResponse, parsed.header.messageClass);
    EXPECT_EQ(0x123, parsed.header.method);
    ASSERT_NE(nullptr, parsed.getAttribute<attrs::ErrorCode>());
    EXPECT_EQ(420, parsed.getAttribute<attrs::ErrorCode>()->getCode());
    EXPECT_EQ(QByteArray("Unknown Attribute"), parsed.getAttribute<attrs::ErrorCode>()->getString());
    EXPECT_EQ((std::vector<int>{0x24, 0x7777, 0x25}),
        parsed.getAttribute<attrs::UnknownAttributes>()->types());
}

TEST(StunMessage, every_method_and_class_survives_the_type_encoding)
{
    // The two class bits sit at bits 4 and 8 of the type field, in between the twelve bits of the
    // method, so a method's upper bits move when it is encoded. 0x0F0, for example, becomes 0x02E0
    // in a request and 0x03F0 in an error response. 0x000 and 0xFFF are the ends of the method's
    // range.
    for (const int method: {0x000, 0x001, 0x050, 0x05B, 0x0F0, 0x123, 0xFFF})
    {
        for (const auto messageClass: {MessageClass::request, MessageClass::indication,
            MessageClass::successResponse, MessageClass::errorResponse})
        {
            const Header header(messageClass, method);
            const Message parsed = parseOrFail(Message(header).serialize());
            EXPECT_EQ(header, parsed.header);
        }
    }
}

TEST(StunMessage, endpoint_list_text)
{
    const std::vector<SocketAddress> endpoints{
        SocketAddress("192.0.2.1:3345"), SocketAddress("[2001:db8::1]:80"),
        SocketAddress("example.org:443")};
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The host
    // name is written as it stands, not resolved.
    const QByteArray text = extension::attrs::EndpointList::encode(endpoints);
    EXPECT_EQ(QByteArray("192.0.2.1:3345,[2001:db8::1]:80,example.org:443"), text);

    std::vector<SocketAddress> decoded;
    ASSERT_TRUE(extension::attrs::EndpointList::decode(text, &decoded));
    EXPECT_EQ(endpoints, decoded);
    // `decoded` still holds three endpoints at this point, so decoding an empty text has to clear
    // it, and an empty list counts as success.
    ASSERT_TRUE(extension::attrs::EndpointList::decode(QByteArray(), &decoded));
    EXPECT_TRUE(decoded.empty());
    // Rejected in turn: an empty entry between two commas, a port above 65535, and brackets around
    // four groups without "::", which is no complete IPv6 address.
    EXPECT_FALSE(extension::attrs::EndpointList::decode("1.2.3.4:1,,5.6.7.8:2", &decoded));
    EXPECT_FALSE(extension::attrs::EndpointList::decode("1.2.3.4:99999", &decoded));
    EXPECT_FALSE(extension::attrs::EndpointList::decode("[2001:db8:1:0]:40001", &decoded));

    const extension::attrs::PublicEndpointList attribute(endpoints);
    EXPECT_EQ(endpoints, attribute.get());
}

} // namespace
} // namespace vela::stun::test
