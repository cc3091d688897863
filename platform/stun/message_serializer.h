#pragma once

#include <cstddef>

#include <QtCore/QByteArray>

#include "platform/stun/message.h"
#include "platform/utils/parser_state.h"

namespace vela::stun {

/**
 * Writes a STUN message into fixed-size buffers. serialize() appends to the buffer as many bytes
 * as fit in its capacity (never growing it) and returns needMoreBufferSpace until the whole
 * message has been written, then done.
 */
class MessageSerializer
{
public:
    MessageSerializer() = default;

    /** The message to write; it must stay alive and unchanged until done. Null detaches. */
    void setMessage(const Message* message);

    vela::utils::SerializerState serialize(QByteArray* buffer, std::size_t* bytesWritten);

    /** Writes a whole message as one datagram into `buffer`, reusing its capacity. */
    static void serializeDatagram(const Message& message, QByteArray* buffer);

private:
    /** The thread's encoding buffer not lent to a serializer now (may have no capacity). */
    static QByteArray& spareEncodingBuffer();

    const Message* m_message = nullptr; //< not owned
    QByteArray m_encoded; //< wire form of the message being written; empty once it is written whole
    std::size_t m_offset = 0; //< bytes of m_encoded already handed out
    bool m_encodedReady = false; //< m_encoded holds the current message
};

} // namespace vela::stun
