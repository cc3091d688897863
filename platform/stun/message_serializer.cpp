#include "platform/stun/message_serializer.h"

#include <algorithm>
#include <cstring>

#include "platform/stun/attrs/attribute.h"
#include "platform/stun/message_counters.h"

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

std::shared_ptr<const EncodedMessage> EncodedMessage::encode(const Message& message)
{
    // The integrity and the fingerprint cover the id; an XOR address is masked with it.
    if (message.hasIntegrity() || message.hasFingerprint()
        || message.hasAttribute(attrs::AttributeType::xorMappedAddress))
    {
        return nullptr;
    }
    auto encoded = std::make_shared<EncodedMessage>();
    encoded->answerSlot = MessageCounters::answerSlot(message);
    // Written into the thread's scratch buffer, whose capacity stays, and copied out at its size:
    // a fresh buffer grew by several reallocations while a message of a few hundred bytes was
    // written. A scratch buffer grown past kKeptScratchCapacity by a large message is let go.
    thread_local QByteArray scratch;
    message.serialize(&scratch);
    encoded->bytes = QByteArray(scratch.constData(), scratch.size());
    if (scratch.capacity() > kKeptScratchCapacity)
        scratch = QByteArray();
    // No other byte depends on the id: zeroing it leaves the form every copy shares.
    std::memset(encoded->bytes.data() + kTransactionIdOffset, 0, Header::kTransactionIdSize);
    return encoded;
}

void EncodedMessage::writeTo(const QByteArray& transactionId, QByteArray* buffer) const
{
    buffer->resize(bytes.size());
    char* out = buffer->data();
    std::memcpy(out, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // An id of another size is cut or padded with zeros to 12 bytes, as Message::serialize does.
    const int idSize = std::min(static_cast<int>(transactionId.size()), Header::kTransactionIdSize);
    std::memcpy(out + kTransactionIdOffset, transactionId.constData(), static_cast<std::size_t>(idSize));
}

} // namespace vela::stun
