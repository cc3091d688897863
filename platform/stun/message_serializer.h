#pragma once

#include <cstddef>
#include <memory>

#include <QtCore/QByteArray>

#include "platform/stun/message.h"
#include "platform/utils/parser_state.h"

namespace vela::stun {

/**
 * A message serialised once to be sent many times, each time under the transaction id of the
 * request it answers: only the id's 12 bytes differ between the copies. Only a message none of
 * whose bytes depend on the id can be kept so: one without MESSAGE-INTEGRITY, FINGERPRINT or an
 * XOR-MAPPED-ADDRESS (see encode()). Never changes once made, so any thread may read it.
 */
struct EncodedMessage
{
    /** The message's wire form, with a zero transaction id. */
    QByteArray bytes;
    /** Its MessageCounters::answerSlot(). */
    std::size_t answerSlot = 0;

    /** Offset of the transaction id in `bytes`. */
    static constexpr int kTransactionIdOffset = 8;
    /** encode() keeps its thread's scratch buffer up to this capacity between messages. */
    static constexpr int kKeptScratchCapacity = 4096;

    /** `message` kept so; null when some of its bytes depend on the transaction id. */
    static std::shared_ptr<const EncodedMessage> encode(const Message& message);

    /** Writes the wire form under `transactionId` into `buffer`, reusing its capacity. */
    void writeTo(const QByteArray& transactionId, QByteArray* buffer) const;
};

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
