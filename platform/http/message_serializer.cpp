/*
 * Turns a Message into bytes, either whole or in pieces sized to the caller's buffer. serialize()
 * builds the head once, then copies from head and body, with two offsets remembering the position
 * between calls. The body is read from the message on each call, so the message must stay
 * unchanged until done.
 */
#include "platform/http/message_serializer.h"

#include <algorithm>

namespace vela_http {

using vela::utils::SerializerState;

static constexpr std::size_t kMinChunkSize = 4096;

// Clearing the head and offsets restarts the output, so this is also needed to send the same
// message again.
void MessageSerializer::setMessage(const Message* message)
{
    m_message = message;
    m_head.clear();
    m_headOffset = 0;
    m_bodyOffset = 0;
}

// An empty target is written as "/", and an empty reason phrase is looked up from the status code.
// A message that is neither request nor response gives an empty array.
QByteArray MessageSerializer::serializedHead(const Message& message)
{
    QByteArray head;
    head.reserve(256);
    if (const Request* request = message.request())
    {
        head += request->method + ' ' + (request->target.isEmpty() ? QByteArray("/") : request->target)
            + ' ' + request->version.toString() + "\r\n";
    }
    else if (const Response* response = message.response())
    {
        head += response->version.toString() + ' ' + QByteArray::number(response->statusCode) + ' '
            + (response->reasonPhrase.isEmpty()
                ? StatusCode::toReasonPhrase(response->statusCode) : response->reasonPhrase)
            + "\r\n";
    }
    else
    {
        return head;
    }
    for (const auto& [name, value]: *message.headers())
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

QByteArray MessageSerializer::serialized(const Message& message)
{
    if (message.type() == MessageType::none)
        return QByteArray();
    return serializedHead(message) + *message.messageBody();
}

SerializerState MessageSerializer::serialize(QByteArray* buffer, std::size_t* bytesWritten)
{
    *bytesWritten = 0;
    if (!m_message || m_message->type() == MessageType::none)
        return SerializerState::done;

    if (m_head.isEmpty() && m_headOffset == 0)
        m_head = serializedHead(*m_message);

    // A buffer of capacity 8192 holding 8000 bytes has room for 192. The clamp covers a capacity
    // reported below the size.
    std::size_t room = (std::size_t) std::max(0, buffer->capacity() - buffer->size());
    if (room == 0)
        room = kMinChunkSize;

    // Head and body share `room`: with 4096 free, a 200-byte head leaves 3896 bytes for the body,
    // and a 10000-byte body then has 6104 left for later calls.
    const auto append =
        [&](const QByteArray& source, std::size_t* offset)
        {
            const std::size_t count = std::min(room, (std::size_t) source.size() - *offset);
            buffer->append(source.constData() + *offset, (int) count);
            *offset += count;
            *bytesWritten += count;
            room -= count;
        };

    append(m_head, &m_headOffset);
    const QByteArray& body = *m_message->messageBody();
    if (m_headOffset == (std::size_t) m_head.size())
        append(body, &m_bodyOffset);

    const bool finished =
        m_headOffset == (std::size_t) m_head.size() && m_bodyOffset == (std::size_t) body.size();
    return finished ? SerializerState::done : SerializerState::needMoreBufferSpace;
}

} // namespace vela_http
