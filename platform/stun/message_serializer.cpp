#include "platform/stun/message_serializer.h"

#include <algorithm>

#include "platform/utils/assert.h"

namespace vela::stun {

using vela::utils::SerializerState;

void MessageSerializer::setMessage(const Message* message)
{
    m_message = message;
    m_offset = 0;
    m_encodedReady = false;
}

SerializerState MessageSerializer::serialize(QByteArray* buffer, std::size_t* bytesWritten)
{
    *bytesWritten = 0;
    if (!m_message)
    {
        VELA_ASSERT(m_message, "No message to serialize");
        return SerializerState::done;
    }

    if (!m_encodedReady)
    {
        // The encoding buffer is lent by the thread while a message is written and given back
        // once it is written whole, so that an idle connection holds none. It is reserved at the
        // size of a typical message; a larger one grows it once.
        if (m_encoded.capacity() == 0)
            m_encoded.swap(spareEncodingBuffer());
        if (m_encoded.capacity() == 0)
            m_encoded.reserve(128);
        m_message->serialize(&m_encoded);
        m_offset = 0;
        m_encodedReady = true;
    }

    const std::size_t space = buffer->capacity() > buffer->size()
        ? static_cast<std::size_t>(buffer->capacity() - buffer->size())
        : 0;
    const std::size_t remaining = static_cast<std::size_t>(m_encoded.size()) - m_offset;
    const std::size_t count = std::min(space, remaining);
    buffer->append(m_encoded.constData() + m_offset, static_cast<int>(count));
    m_offset += count;
    *bytesWritten = count;

    if (m_offset < static_cast<std::size_t>(m_encoded.size()))
        return SerializerState::needMoreBufferSpace;

    QByteArray& spare = spareEncodingBuffer();
    if (spare.capacity() == 0)
    {
        spare.swap(m_encoded);
        m_offset = 0; //< nothing left to hand out, as before
    }
    return SerializerState::done;
}

QByteArray& MessageSerializer::spareEncodingBuffer()
{
    thread_local QByteArray spare;
    return spare;
}

void MessageSerializer::serializeDatagram(const Message& message, QByteArray* buffer)
{
    message.serialize(buffer);
}

} // namespace vela::stun
