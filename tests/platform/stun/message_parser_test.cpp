/*
 * Checks that STUN messages survive the way to bytes and back: MessageParser on streams cut at
 * arbitrary points and on damaged input, MessageSerializer on buffers too small for a message, and
 * EncodedMessage, which is encoded once and then written out under different transaction ids.
 * Messages are built and serialised in one call, and that result is the reference for the
 * piecewise forms. The parser fills a message owned by the caller, so setMessage() comes before
 * parse(), and the caller advances its input by the consumed count.
 */
#include "platform/stun/message_parser.h"

#include <gtest/gtest.h>

#include "platform/stun/message_counters.h"
#include "platform/stun/message_serializer.h"

namespace vela::stun::test {
namespace {

using vela::utils::ParserState;

// The order of the last two steps matters: the integrity value covers what precedes it, and the
// fingerprint has to be the last attribute because it covers the rest, integrity included.
Message makeMessage(int method, const QByteArray& software)
{
    Message message(Header(MessageClass::request, method));
    message.newAttribute<attrs::Software>(software);
    message.newAttribute<extension::attrs::SystemId>(QByteArray("system"));
    message.insertIntegrity("system", "key");
    message.insertFingerprint();
    return message;
}

/** Feeds `stream` in chunks of `chunkSize` the way a connection does and collects the messages. */
std::vector<Message> parseStream(const QByteArray& stream, int chunkSize, bool* failed)
{
    std::vector<Message> result;
    Message message;
    MessageParser parser;
    parser.setMessage(&message);
    *failed = false;
    for (int offset = 0; offset < stream.size(); offset += chunkSize)
    {
        // The connection passes a window over its buffer without copying it.
        const QByteArray chunk = QByteArray::fromRawData(
            stream.constData() + offset, std::min(chunkSize, stream.size() - offset));
        int position = 0;
        // A chunk may end one message and begin another, so parsing goes on until the chunk is
        // used up.
        while (position < chunk.size())
        {
            const QByteArray window =
                QByteArray::fromRawData(chunk.constData() + position, chunk.size() - position);
            std::size_t consumed = 0;
            const ParserState state = parser.parse(window, &consumed);
            EXPECT_LE(consumed, static_cast<std::size_t>(window.size()));
            position += static_cast<int>(consumed);
            if (state == ParserState::done)
            {
                // The parser writes into this same object, so the finished message is moved out
                // and the object cleared before the next one starts.
                result.push_back(std::move(message));
                message.clear();
                parser.setMessage(&message);
            }
            else if (state == ParserState::failed)
            {
                *failed = true;
                return result;
            }
            else
            {
                // A parser that wants more input must have taken in everything it was given,
                // because the next chunk starts right after this one.
                EXPECT_EQ(position, chunk.size());
            }
        }
    }
    return result;
}

TEST(StunMessageParser, any_split_of_the_stream_gives_the_same_messages)
{
    const Message first = makeMessage(0x52, "first");
    // 301 is not a multiple of four, so the value is padded with 3 bytes on the wire, and these
    // must not show up in the parsed string.
    const Message second = makeMessage(0x56, QByteArray(301, 'x'));
    const QByteArray stream = first.serialize() + second.serialize();

    // 19, 20 and 21 cut around the end of the 20-byte header; the last size delivers both messages
    // in a single chunk.
    for (const int chunkSize: {1, 2, 3, 7, 19, 20, 21, 64, stream.size()})
    {
        SCOPED_TRACE(chunkSize);
        bool failed = false;
        const std::vector<Message> messages = parseStream(stream, chunkSize, &failed);
        EXPECT_FALSE(failed);
        ASSERT_EQ(2u, messages.size());
        EXPECT_EQ(first.header, messages[0].header);
        EXPECT_EQ(second.header, messages[1].header);
        EXPECT_EQ(QByteArray(301, 'x'), messages[1].getAttribute<attrs::Software>()->getString());
        EXPECT_TRUE(messages[0].verifyIntegrity("system", "key"));
        EXPECT_TRUE(messages[1].verifyIntegrity("system", "key"));
    }
}

TEST(StunMessageParser, reports_states_and_consumes_one_message_at_a_time)
{
    const QByteArray bytes = makeMessage(0x51, "abc").serialize();
    const QByteArray twoMessages = bytes + bytes;
    Message message;
    MessageParser parser;
    parser.setMessage(&message);

    // Starts at 1 so that the check for 0 proves the parser writes the count even for empty input.
    std::size_t consumed = 1;
    EXPECT_EQ(ParserState::needMoreData, parser.parse(QByteArray(), &consumed));
    EXPECT_EQ(0u, consumed);

    // Parsing stops at the end of the first message; the second stays with the caller.
    EXPECT_EQ(ParserState::done, parser.parse(twoMessages, &consumed));
    EXPECT_EQ(static_cast<std::size_t>(bytes.size()), consumed);

    // Stops 5 bytes past the header, inside the body, so the parser has to keep its state between
    // calls.
    EXPECT_EQ(ParserState::readingMessage, parser.parse(bytes.left(25), &consumed));
    EXPECT_EQ(25u, consumed);
    EXPECT_EQ(ParserState::done, parser.parse(bytes.mid(25) + bytes, &consumed));
    // Counts just the bytes taken from this call's input, not the 25 taken before.
    EXPECT_EQ(static_cast<std::size_t>(bytes.size() - 25), consumed);
    EXPECT_EQ(0x51, message.header.method);
    EXPECT_EQ(QByteArray(), parser.fetchMessageBody());
}

TEST(StunMessageParser, content_error_skips_the_message_but_framing_error_stops_the_stream)
{
    QByteArray badFingerprint = makeMessage(0x51, "abc").serialize();
    // Inverts the last byte of the fingerprint; the length in the header stays right, so the end
    // of the message is still known.
    badFingerprint[badFingerprint.size() - 1] = static_cast<char>(badFingerprint[badFingerprint.size() - 1] ^ 0xFF);
    const QByteArray good = makeMessage(0x52, "def").serialize();

    Message message;
    MessageParser parser;
    parser.setMessage(&message);
    std::size_t consumed = 0;

    // A whole message with a wrong fingerprint is consumed and the next one parses.
    EXPECT_EQ(ParserState::failed, parser.parse(badFingerprint + good, &consumed));
    EXPECT_EQ(static_cast<std::size_t>(badFingerprint.size()), consumed);
    EXPECT_FALSE(parser.errorText().isEmpty());
    // No reset() is needed here, as the parser already stands at the start of the next message.
    EXPECT_EQ(ParserState::done, parser.parse(good, &consumed));
    EXPECT_EQ(0x52, message.header.method);

    // A bad magic cookie loses the framing: nothing more parses until reset().
    QByteArray badCookie = good;
    badCookie[5] = 0;
    // The zeroed cookie byte is already among these 10, but the error shows only once the header
    // is complete.
    EXPECT_EQ(ParserState::readingMessage, parser.parse(badCookie.left(10), &consumed));
    EXPECT_EQ(ParserState::failed, parser.parse(badCookie.mid(10), &consumed));
    EXPECT_EQ(ParserState::failed, parser.parse(good, &consumed));
    // In this state the parser swallows all its input, even a good message, so a caller looping on
    // the consumed count still comes to an end.
    EXPECT_EQ(static_cast<std::size_t>(good.size()), consumed);
    parser.reset();
    EXPECT_EQ(ParserState::done, parser.parse(good, &consumed));
}

TEST(StunMessageParser, oversized_header_fails_before_the_body_arrives)
{
    QByteArray header = Message(Header(MessageClass::request, 0x51)).serialize();
    // Sets the body length to 0xFFFC, or 65532. It is a multiple of four, so the length is refused
    // for its size and not for its alignment, with no body byte received.
    header[2] = static_cast<char>(0xFF);
    header[3] = static_cast<char>(0xFC);
    Message message;
    MessageParser parser;
    parser.setMessage(&message);
    std::size_t consumed = 0;
    EXPECT_EQ(ParserState::failed, parser.parse(header, &consumed));
}

TEST(StunMessageSerializer, writes_piece_by_piece_into_a_small_buffer)
{
    const Message message = makeMessage(0x56, QByteArray(1000, 'y'));
    const QByteArray expected = message.serialize();

    for (const int capacity: {1, 7, 16, 100, 4096})
    {
        SCOPED_TRACE(capacity);
        MessageSerializer serializer;
        serializer.setMessage(&message);
        QByteArray buffer;
        buffer.reserve(capacity);
        QByteArray written;
        vela::utils::SerializerState state = vela::utils::SerializerState::needMoreBufferSpace;
        int calls = 0;
        // The limit on calls ends the loop if the serializer makes no progress. One byte at a time
        // needs somewhat more than 1000 calls, well below 5000.
        while (state == vela::utils::SerializerState::needMoreBufferSpace && calls++ < 5000)
        {
            // resize(0) keeps the reserved memory, whereas clear() would release it and change the
            // capacity under test.
            buffer.resize(0);
            // Read back from the buffer, since reserve() may allocate more than was asked for.
            const int capacity = buffer.capacity();
            std::size_t count = 0;
            state = serializer.serialize(&buffer, &count);
            EXPECT_EQ(static_cast<std::size_t>(buffer.size()), count);
            EXPECT_LE(buffer.size(), capacity);
            // An unchanged capacity shows that the serializer filled the space it had and did not
            // make the buffer grow.
            EXPECT_EQ(capacity, buffer.capacity());
            EXPECT_GT(count, 0u);
            written.append(buffer.constData(), buffer.size());
        }
        EXPECT_EQ(vela::utils::SerializerState::done, state);
        EXPECT_EQ(expected, written);
    }

    QByteArray datagram;
    datagram.reserve(2048);
    MessageSerializer::serializeDatagram(message, &datagram);
    EXPECT_EQ(expected, datagram);
}

TEST(StunMessageSerializer, encoded_message_under_an_id_is_the_message_serialised_with_that_id)
{
    struct Case
    {
        const char* name;
        // Builds the same message under any id, so the expected bytes can be made anew for each
        // one.
        std::function<Message(QByteArray transactionId)> make;
    };
    const std::vector<Case> cases = {
        {"success with attributes", [](QByteArray id)
            {
                Message message(Header(MessageClass::successResponse, 0x56, std::move(id)));
                message.newAttribute<attrs::Software>(QByteArray(37, 's'));
                message.newAttribute<extension::attrs::SystemId>(QByteArray("system"));
                message.newAttribute<extension::attrs::ResultCode>(0);
                return message;
            }},
        {"error", [](QByteArray id)
            {
                Message message(Header(MessageClass::errorResponse, 0x56, std::move(id)));
                message.newAttribute<extension::attrs::ResultCode>(3);
                message.newAttribute<attrs::ErrorCode>(404, QByteArray("notFound"));
                return message;
            }},
        {"larger than the scratch buffer kept between messages", [](QByteArray id)
            {
                // Too big for the scratch buffer that is kept, so encoding has to work beyond that
                // size as well.
                Message message(Header(MessageClass::indication, 0x57, std::move(id)));
                message.newAttribute<attrs::Unknown>(0x8055,
                    QByteArray(EncodedMessage::kKeptScratchCapacity + 100, 'x'));
                return message;
            }},
        {"no attributes", [](QByteArray id)
            {
                return Message(Header(MessageClass::successResponse, 0x53, std::move(id)));
            }},
    };
    // Besides two generated ids there are a 5-byte and an empty one; for those the expected bytes
    // are whatever serialize() produces.
    const QByteArray ids[] = {
        Header::makeTransactionId(), Header::makeTransactionId(), QByteArray("short"), QByteArray()};

    // All encoded first, on one thread, and checked afterwards: an encoded form owns its bytes
    // and keeps them while others are encoded.
    std::vector<std::shared_ptr<const EncodedMessage>> encodedForms;
    // Encoded under an id that is not used later, so the bytes can match only if writeTo() puts in
    // the id it is given.
    for (const Case& c: cases)
        encodedForms.push_back(EncodedMessage::encode(c.make(Header::makeTransactionId())));
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& encoded = encodedForms[i];
        ASSERT_NE(nullptr, encoded);
        // The counter slot is worked out at encoding time and does not depend on the id, so it
        // stays valid for each later write.
        EXPECT_EQ(MessageCounters::answerSlot(c.make(QByteArray())), encoded->answerSlot);
        // One buffer for every id, as a socket reuses its buffers: nothing of a longer id stays.
        QByteArray buffer;
        for (const QByteArray& id: ids)
        {
            SCOPED_TRACE(id.toHex().toStdString());
            encoded->writeTo(id, &buffer);
            EXPECT_EQ(c.make(id).serialize(), buffer);
        }
    }
}

// Integrity and fingerprint are computed over the header, id included, and the xor address form
// uses the id for IPv6. The IPv4 address here is refused as well. Callers get null and must
// serialise such a message for each id.
TEST(StunMessageSerializer, message_with_bytes_that_depend_on_its_id_is_not_encoded)
{
    const std::vector<std::pair<const char*, std::function<void(Message*)>>> cases = {
        {"integrity", [](Message* message) { message->insertIntegrity("system", "key"); }},
        {"fingerprint", [](Message* message) { message->insertFingerprint(); }},
        {"xor address", [](Message* message)
            {
                message->newAttribute<attrs::XorMappedAddress>(SocketAddress(QString("10.0.0.1:3478")));
            }},
    };
    for (const auto& [name, add]: cases)
    {
        SCOPED_TRACE(name);
        Message message(Header(MessageClass::successResponse, 0x56, Header::makeTransactionId()));
        message.newAttribute<extension::attrs::ResultCode>(0);
        // Without this addition the message is a plain success that can be encoded, so the null
        // result comes from the added attribute.
        add(&message);
        EXPECT_EQ(nullptr, EncodedMessage::encode(message));
    }
}

} // namespace
} // namespace vela::stun::test
