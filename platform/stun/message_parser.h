#pragma once

#include <cstddef>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/stun/message.h"
#include "platform/utils/parser_state.h"

namespace vela::stun {

/**
 * Reads STUN messages from a byte stream (TCP) or from datagrams (UDP).
 *
 * Stream use: parse() is given whatever bytes arrived; it takes at most one message per call and
 * reports how many bytes it consumed, keeping a partial message across calls. It returns
 * needMoreData before the first byte of a message, readingMessage inside one, done when the
 * message set with setMessage() is complete, failed for invalid input. After a message whose
 * framing was sound but whose content was invalid (bad attribute, bad fingerprint) the parser is
 * ready for the next one; after an invalid header (bad cookie, bad length, too big) the stream
 * cannot be resynchronised and every later call fails until reset().
 */
class MessageParser
{
public:
    MessageParser() = default;

    /** The message to fill; it is cleared and filled when a whole message has arrived. */
    void setMessage(Message* message);

    vela::utils::ParserState parse(const QByteArray& data, std::size_t* bytesProcessed);

    /** Forgets any partial message and a lost framing. */
    void reset();

    /** STUN messages have no body: always empty. */
    QByteArray fetchMessageBody() { return QByteArray(); }

    /** Why the last parse failed (for debug logs). */
    const QString& errorText() const { return m_errorText; }

    /** Whether an invalid header was seen: the stream cannot be read any further until reset(). */
    bool isFramingLost() const { return m_framingLost; }

    /**
     * Reads one whole message of `size` bytes (a datagram); false, with the reason in
     * `errorText` when given, when the bytes are not exactly one valid message.
     */
    static bool parseDatagram(
        const char* data, std::size_t size, Message* message, QString* errorText = nullptr);
    static bool parseDatagram(
        const QByteArray& datagram, Message* message, QString* errorText = nullptr);

    /**
     * The total size of the message whose header starts at `data` (at least 20 bytes); 0 with
     * `errorText` set when the header is not a valid STUN header.
     */
    static std::size_t messageSizeFromHeader(const char* data, QString* errorText);

private:
    Message* m_message = nullptr; //< not owned; filled when a message is complete
    QByteArray m_buffer; //< bytes of the current message gathered over several calls
    std::size_t m_expectedSize = 0; //< size of the current message, 0 until its header is read
    bool m_framingLost = false; //< an invalid header was seen; nothing more can be read
    QString m_errorText; //< reason of the last failure
};

} // namespace vela::stun
