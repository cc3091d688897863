#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QtCore/QByteArray>

#include "platform/http/http_types.h"
#include "platform/utils/parser_state.h"

namespace vela_http {

namespace detail { class BeastParserAdapter; }

/**
 * Incremental HTTP/1.1 parser on top of Boost.Beast's basic_parser. The caller feeds whatever bytes
 * it has; bytes Beast cannot consume yet (a partial header line, a partial chunk header) are kept
 * inside and prepended to the next input, so nothing is lost across reads and the caller may drop
 * every byte reported as processed.
 *
 * One message per call: once a message is complete, parse() returns done and reports as processed
 * only the bytes of that message; the rest of the input (a pipelined request) is left to the caller,
 * who resets the parser and feeds it again.
 *
 * Limits (both checked by Beast):
 * - the request or status line plus headers may not exceed maxHeaderSize() (default 16 KiB);
 * - the body may not exceed maxBodySize() (default 1 MiB for requests, 64 MiB for responses).
 * Exceeding one fails the parse; error() tells which limit was hit.
 */
class MessageParser
{
public:
    static constexpr std::size_t kDefaultMaxHeaderSize = 16 * 1024;
    static constexpr std::uint64_t kDefaultMaxRequestBodySize = 1024 * 1024;
    static constexpr std::uint64_t kDefaultMaxResponseBodySize = 64 * 1024 * 1024;

    enum class Error
    {
        none,
        badMessage, //< not HTTP/1.x or a malformed message
        headerTooLarge, //< the head exceeded maxHeaderSize()
        bodyTooLarge, //< the body exceeded maxBodySize()
    };

    /** `type` is the kind of message to expect: request (servers) or response (clients). */
    explicit MessageParser(MessageType type = MessageType::request);
    ~MessageParser();
    MessageParser(const MessageParser&) = delete;
    MessageParser& operator=(const MessageParser&) = delete;

    /** The message filled in place. The parser does not own it. */
    void setMessage(Message* message);

    /**
     * Parses the next portion of input. Returns readingMessage/needMoreData while the head is
     * incomplete, readingBody once the head is complete and body bytes follow, done when the whole
     * message has been parsed, failed when the input is not a valid message (then every further call
     * fails until reset()). `*bytesProcessed` receives the number of bytes of `data` consumed.
     */
    vela::utils::ParserState parse(const QByteArray& data, std::size_t* bytesProcessed);

    /**
     * To be called when the stream has ended: completes a response whose body is delimited by the
     * end of the connection. Returns done or failed.
     */
    vela::utils::ParserState parseEof();

    /** Forgets the current message and any buffered input; the next byte starts a new message. */
    void reset();

    /** Body bytes parsed since the last call (the body is never stored in the message by the parser). */
    QByteArray fetchMessageBody();

    vela::utils::ParserState state() const { return m_state; }
    Error error() const { return m_error; }
    /** Whether the message just parsed ends the connection (the peer asked to close, or EOF-framed). */
    bool needEof() const;

    void setMaxHeaderSize(std::size_t bytes) { m_maxHeaderSize = bytes; }
    std::size_t maxHeaderSize() const { return m_maxHeaderSize; }
    void setMaxBodySize(std::uint64_t bytes) { m_maxBodySize = bytes; }
    std::uint64_t maxBodySize() const { return m_maxBodySize; }
    /**
     * While set, parse() takes every byte it is given without parsing it (the bytes after a
     * protocol upgrade request belong to the next protocol). Survives reset().
     */
    void setHoldInput(bool value) { m_holdInput = value; }
    bool isHoldingInput() const { return m_holdInput; }
    /** The bytes taken while holding input. */
    QByteArray takeHeldInput();

    /** For a response to HEAD: the head carries a length, but no body follows. */
    void setSkipBody(bool skip) { m_skipBody = skip; }

private:
    friend class detail::BeastParserAdapter;

    void createBeastParser();
    vela::utils::ParserState fail(Error error);

    const MessageType m_type; //< the kind of message this parser reads
    Message* m_message = nullptr; //< the message being filled, owned by the caller
    std::unique_ptr<detail::BeastParserAdapter> m_parser; //< Beast's parser of the current message
    QByteArray m_pending; //< input Beast has not consumed yet, kept for the next call
    QByteArray m_body; //< body bytes not yet fetched
    vela::utils::ParserState m_state = vela::utils::ParserState::init; //< result of the last step
    Error m_error = Error::none; //< why the parse failed
    std::size_t m_maxHeaderSize = kDefaultMaxHeaderSize; //< limit on the head
    std::uint64_t m_maxBodySize; //< limit on the body
    bool m_skipBody = false; //< the next message has no body whatever its head says
    bool m_holdInput = false; //< input is kept in m_heldInput instead of being parsed
    QByteArray m_heldInput; //< bytes taken while holding input
};

} // namespace vela_http
