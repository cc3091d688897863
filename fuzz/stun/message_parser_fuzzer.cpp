// libFuzzer target: the STUN message parser, as a datagram and as a stream split at random points.
//
// Properties checked besides "no crash": a message that parses re-encodes into bytes that parse
// again with the same header, and the stream parser agrees with the datagram parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"

using namespace vela::stun;
using vela::utils::ParserState;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void parseAsStream(const QByteArray& bytes, std::size_t chunkSize, bool datagramParsed)
{
    Message message;
    MessageParser parser;
    parser.setMessage(&message);
    int messages = 0;
    bool failed = false;
    for (int offset = 0; offset < bytes.size() && !failed;)
    {
        const int size = std::min<int>(static_cast<int>(chunkSize), bytes.size() - offset);
        int position = 0;
        while (position < size)
        {
            const QByteArray window =
                QByteArray::fromRawData(bytes.constData() + offset + position, size - position);
            std::size_t consumed = 0;
            const ParserState state = parser.parse(window, &consumed);
            check(consumed <= static_cast<std::size_t>(window.size()));
            position += static_cast<int>(consumed);
            if (state == ParserState::done)
            {
                ++messages;
            }
            else if (state == ParserState::failed)
            {
                failed = true;
                break;
            }
            else if (consumed == 0)
            {
                break;
            }
        }
        offset += size;
    }
    // One valid message in the whole input: the stream parser must find exactly it.
    if (datagramParsed)
        check(messages == 1 && !failed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunkSize = 1 + data[0] % 64;
    const QByteArray bytes = QByteArray::fromRawData(
        reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    Message message;
    QString error;
    const bool parsed = MessageParser::parseDatagram(bytes, &message, &error);
    if (parsed)
    {
        message.verifyIntegrity("user", "key");
        (void) message.unknownComprehensionRequiredAttributes();

        // What we parsed we can write, and what we write parses back.
        QByteArray written;
        MessageSerializer::serializeDatagram(message, &written);
        Message reparsed;
        check(MessageParser::parseDatagram(written, &reparsed, &error));
        check(reparsed.header == message.header);
        check(reparsed.attributeCount() == message.attributeCount());
    }
    parseAsStream(bytes, chunkSize, parsed);
    return 0;
}
