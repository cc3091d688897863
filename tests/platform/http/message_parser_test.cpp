/*
 * Drives the HTTP parser with whole, split, pipelined, malformed and oversized input, and the
 * serializer with a buffer smaller than its message. The parser fills a Message given to it
 * beforehand, reports how many bytes it took and hands out body bytes separately, so callers must
 * advance by the reported count and collect the body after each call. A helper does this in pieces
 * of a chosen size. The last test joins both halves by parsing what the serializer wrote.
 */
#include "platform/http/message_parser.h"

#include <gtest/gtest.h>

#include "platform/http/message_serializer.h"

namespace vela_http::test {

using vela::utils::ParserState;
using vela::utils::SerializerState;

namespace {

// What a run of feed() leaves behind: the last parser state, the message head, the body joined
// from its pieces and the total of bytes taken.
struct ParsedRequest
{
    ParserState state = ParserState::init;
    Message message;
    QByteArray body;
    std::size_t consumed = 0;
};

/** Feeds `input` in pieces of `step` bytes, as a connection would, until a message is done. */
ParsedRequest feed(MessageParser* parser, const QByteArray& input, int step)
{
    ParsedRequest result;
    parser->setMessage(&result.message);
    for (int offset = 0; offset < input.size();)
    {
        std::size_t processed = 0;
        // Bytes that the parser does not take are offered again, because the offset moves by
        // `processed` and not by `step`. With step 16 and 10 bytes taken, the next piece starts 10
        // bytes further on. mid() shortens the last piece to what is left.
        result.state = parser->parse(input.mid(offset, step), &processed);
        // Each fetch yields the body bytes gathered since the one before, so the pieces are
        // appended.
        result.body += parser->fetchMessageBody();
        offset += (int) processed;
        result.consumed += processed;
        if (result.state == ParserState::done || result.state == ParserState::failed)
            break;
    }
    return result;
}

} // namespace

TEST(HttpMessageParser, request_split_at_every_size_is_parsed_the_same)
{
    const QByteArray input =
        "POST /api/x?format=json HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Y: 1\r\nx-y: 2\r\n\r\nhello";
    // Step 1 cuts through every line end and header name, while 1000 is longer than the input and
    // gives it in a single call.
    for (int step: {1, 2, 3, 7, 16, 1000})
    {
        MessageParser parser;
        const auto result = feed(&parser, input, step);
        ASSERT_EQ(ParserState::done, result.state) << step;
        ASSERT_NE(nullptr, result.message.request());
        const Request& request = *result.message.request();
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ("/api/x?format=json", request.target);
        EXPECT_EQ("/api/x", request.url.path());
        EXPECT_EQ("hello", result.body);
        EXPECT_EQ((std::size_t) input.size(), result.consumed);
        EXPECT_EQ(2u, request.headers.count("x-y")) << "names compare without case";
        // HTTP/1.1 connections persist unless a Connection header says otherwise, and this request
        // has none.
        EXPECT_TRUE(request.isKeepAlive());
    }
}

TEST(HttpMessageParser, reports_body_state_after_head_and_chunked_body)
{
    MessageParser parser;
    Message message;
    parser.setMessage(&message);
    std::size_t processed = 0;
    // The first chunk, 3 bytes long, is complete, but the body ends only with a chunk of size 0.
    // The state therefore stays at readingBody.
    EXPECT_EQ(ParserState::readingBody, parser.parse(
        "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", &processed));
    EXPECT_EQ("abc", parser.fetchMessageBody());
    // A 2-byte chunk and then the closing chunk of size 0, which completes the message.
    EXPECT_EQ(ParserState::done, parser.parse("2\r\nde\r\n0\r\n\r\n", &processed));
    EXPECT_EQ("de", parser.fetchMessageBody());
}

TEST(HttpMessageParser, pipelined_requests_are_taken_one_per_call)
{
    const QByteArray first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const QByteArray second = "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    MessageParser parser;
    Message message;
    parser.setMessage(&message);
    std::size_t processed = 0;
    // Both requests are in the buffer, but parsing stops at the end of the first. `processed`
    // tells the caller where the second one begins.
    ASSERT_EQ(ParserState::done, parser.parse(first + second, &processed));
    EXPECT_EQ((std::size_t) first.size(), processed);
    EXPECT_EQ("/1", message.request()->target);

    // Before the next message the parser is reset and given an empty Message, so nothing of "/1"
    // remains in the result.
    parser.reset();
    message = Message();
    parser.setMessage(&message);
    ASSERT_EQ(ParserState::done, parser.parse(second, &processed));
    EXPECT_EQ((std::size_t) second.size(), processed);
    EXPECT_FALSE(message.request()->isKeepAlive());
}

TEST(HttpMessageParser, bad_input_and_limits_fail)
{
    // One input with the limits it runs under and the error it must cause. `name` only labels a
    // failed check.
    struct Case
    {
        const char* name;
        QByteArray input;
        std::size_t maxHeader;
        std::uint64_t maxBody;
        MessageParser::Error error;
    };
    // The 600 bytes of the header value alone exceed the limit of 512 set for this case, though
    // they would fit the 16384 of the others.
    const QByteArray longHeader = "GET / HTTP/1.1\r\nX: " + QByteArray(600, 'a') + "\r\n\r\n";
    // In the "body" case no body byte is ever sent: the declared length of 2000 is enough to
    // exceed 1024 and fail.
    const Case cases[] = {
        {"garbage", "\x01\x02 not http\r\n\r\n", 16384, 1024, MessageParser::Error::badMessage},
        {"bad version", "GET / HTTP/9\r\n\r\n", 16384, 1024, MessageParser::Error::badMessage},
        {"header", longHeader, 512, 1024, MessageParser::Error::headerTooLarge},
        {"body", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 16384, 1024,
            MessageParser::Error::bodyTooLarge},
    };
    for (const auto& item: cases)
    {
        MessageParser parser;
        parser.setMaxHeaderSize(item.maxHeader);
        parser.setMaxBodySize(item.maxBody);
        // Pieces of 5 bytes show that the header limit counts the head as a whole, since no single
        // piece comes near 512.
        const auto result = feed(&parser, item.input, 5);
        EXPECT_EQ(ParserState::failed, result.state) << item.name;
        EXPECT_EQ(item.error, parser.error()) << item.name;
        std::size_t processed = 0;
        // A failure is lasting: even a well-formed request is refused by the same parser
        // afterwards.
        EXPECT_EQ(ParserState::failed, parser.parse("GET / HTTP/1.1\r\n\r\n", &processed)) << item.name;
    }

    // The body limit holds also when head and body come in one piece, and for chunked bodies.
    for (const QByteArray& input: {
            // The chunk size is hexadecimal: 7d0 is 7*256 + 13*16 + 0 = 2000, twice the limit of
            // 1000 set below. The step of 100000 is larger than either input, so each arrives in
            // one call.
            QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n") + QByteArray(2000, 'x'),
            QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n")
                + QByteArray(2000, 'x') + "\r\n0\r\n\r\n"})
    {
        MessageParser parser(MessageType::response);
        parser.setMaxBodySize(1000);
        const auto result = feed(&parser, input, 100000);
        EXPECT_EQ(ParserState::failed, result.state);
        EXPECT_EQ(MessageParser::Error::bodyTooLarge, parser.error());
    }
}

TEST(HttpMessageParser, held_input_is_kept_whole)
{
    MessageParser parser;
    Message message;
    parser.setMessage(&message);
    std::size_t processed = 0;
    const QByteArray head = "GET /t HTTP/1.1\r\nUpgrade: X\r\n\r\n";
    ASSERT_EQ(ParserState::done, parser.parse(head + "\x00\x01", &processed));
    EXPECT_EQ((std::size_t) head.size(), processed);
    // From here on input is stored and not interpreted. The flag is set before reset() and
    // survives it, as the next parse() shows.
    parser.setHoldInput(true);
    parser.reset();
    // The explicit length keeps the leading zero byte, at which a C string would end. Held bytes
    // count as processed, so the caller does not offer them again.
    EXPECT_EQ(ParserState::needMoreData, parser.parse(QByteArray("\x00\x01", 2), &processed));
    EXPECT_EQ(2u, processed);
    parser.parse("\x02", &processed);
    // The pieces of both calls come back joined in their order of arrival.
    EXPECT_EQ(QByteArray("\x00\x01\x02", 3), parser.takeHeldInput());
}

TEST(HttpMessageSerializer, writes_in_pieces_that_fit_the_buffer)
{
    Message message(MessageType::response);
    message.response()->statusCode = 404;
    message.response()->headers.emplace("Content-Length", "10000");
    message.response()->messageBody = QByteArray(10000, 'b');
    // The message written in one go is the reference for the pieces joined below.
    const QByteArray whole = MessageSerializer::serialized(message);
    EXPECT_TRUE(whole.startsWith("HTTP/1.1 404 Not Found\r\nContent-Length: 10000\r\n\r\nbbb"));

    MessageSerializer serializer;
    serializer.setMessage(&message);
    QByteArray buffer;
    // The serializer fills the buffer only up to its capacity. The head takes 49 bytes and the
    // body 10000, so pieces of 4096 make three: 4096, 4096 and 1857.
    buffer.reserve(4096);
    QByteArray output;
    SerializerState state = SerializerState::needMoreBufferSpace;
    int pieces = 0;
    while (state == SerializerState::needMoreBufferSpace)
    {
        // resize(0) empties the buffer but keeps the reserved capacity, which clear() would give
        // up.
        buffer.resize(0);
        std::size_t written = 0;
        state = serializer.serialize(&buffer, &written);
        // A call that writes nothing would repeat this loop for ever, so the test stops here in
        // that case.
        ASSERT_GT(written, 0u);
        ASSERT_LE(buffer.size(), buffer.capacity());
        output += buffer;
        ++pieces;
    }
    EXPECT_EQ(whole, output);
    EXPECT_GE(pieces, 3);

    // The output parses back to the same message.
    MessageParser parser(MessageType::response);
    Message parsed;
    parser.setMessage(&parsed);
    std::size_t processed = 0;
    ASSERT_EQ(ParserState::done, parser.parse(output, &processed));
    EXPECT_EQ(404, parsed.response()->statusCode);
    EXPECT_EQ(message.response()->messageBody, parser.fetchMessageBody());
}

} // namespace vela_http::test
