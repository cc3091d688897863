#pragma once

#include <cstddef>

#include <QtCore/QByteArray>

#include "platform/http/http_types.h"
#include "platform/utils/parser_state.h"

namespace vela_http {

/**
 * Writes an HTTP/1.1 message: start line, header fields as they are in the message, empty line,
 * body. Framing headers (Content-Length...) are the caller's: the serializer adds nothing.
 * The output goes out piece by piece: each call appends at most the free capacity of the buffer
 * (at least one chunk of 4 KiB when the buffer has no free capacity), so a big body is never copied
 * whole.
 */
class MessageSerializer
{
public:
    /** The message to write; not owned; it must live until serialize() reports done. */
    void setMessage(const Message* message);

    /** needMoreBufferSpace while something is left to write, done once the whole message is out. */
    vela::utils::SerializerState serialize(QByteArray* buffer, std::size_t* bytesWritten);

    /** The whole message at once (tests, small messages). */
    static QByteArray serialized(const Message& message);
    /** The start line and the header fields followed by the empty line. */
    static QByteArray serializedHead(const Message& message);

private:
    const Message* m_message = nullptr; //< the message being written, owned by the caller
    QByteArray m_head; //< the head of the message, built on the first call
    std::size_t m_headOffset = 0; //< bytes of m_head already written
    std::size_t m_bodyOffset = 0; //< bytes of the body already written
};

} // namespace vela_http
