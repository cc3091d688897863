// libFuzzer target: the STUN message parser, as a datagram and as a stream split at random points.
//
// Properties checked besides "no crash": a message that parses re-encodes into bytes that parse
// again with the same header, the stream parser agrees with the datagram parser, and a datagram
// that the dispatcher answers straight from its bytes (a plain Binding request) parses and gets
// the same answer as after the parse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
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

/** Keeps what the dispatcher sends. */
class Capture: public AbstractServerConnection
{
public:
    void sendMessage(Message message, std::function<void(SystemError::ErrorCode)> /*handler*/) override
    {
        sent.push_back(std::move(message));
    }
    vela::network::TransportProtocol transportProtocol() const override
    {
        return vela::network::TransportProtocol::udp;
    }
    SocketAddress getSourceAddress() const override { return source; }
    void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> /*handler*/) override {}
    vela::network::aio::AbstractAioThread* getAioThread() const override { return nullptr; }

    std::vector<Message> sent;
    SocketAddress source{"[2001:db8::7]:40001"};
};

void checkPlainBindingAnswer(const QByteArray& bytes, bool parsed, const Message& message)
{
    static const MessageDispatcher dispatcher;
    auto capture = std::make_shared<Capture>();
    sockaddr_storage source{};
    socklen_t sourceLength = 0;
    capture->source.toSockaddr(&source, &sourceLength);
    QByteArray fast;
    if (!dispatcher.answerPlainBinding(bytes.constData(), static_cast<std::size_t>(bytes.size()),
        reinterpret_cast<const sockaddr*>(&source), sourceLength, &fast))
    {
        return;
    }
    check(parsed);
    dispatcher.dispatchRequest(capture, message);
    check(capture->sent.size() == 1);
    check(capture->sent[0].serialize() == fast);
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
    checkPlainBindingAnswer(bytes, parsed, message);
    parseAsStream(bytes, chunkSize, parsed);
    return 0;
}
