/*
 * Drives Boost.Beast's push parser over input that arrives in arbitrary pieces. The first parse()
 * of a message creates the adapter, whose callbacks write the start line and headers into the
 * caller's Message and the body bytes into m_body, where fetchMessageBody() picks them up. An
 * error from Beast ends in fail(), and the failure sticks until reset(). The usual cycle is
 * setMessage(), parse() until done, fetchMessageBody(), then reset() before the next message.
 */
#include "platform/http/message_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace vela_http {

namespace beast = boost::beast;
using vela::utils::ParserState;

namespace detail {

/** Beast's parser, handing every element of the message to the MessageParser that owns it. */
class BeastParserAdapter
{
public:
    // The head limit and the skip flag are read from the owner here, so they must be set before
    // the first parse() of a message; later changes wait for the parser created after reset().
    explicit BeastParserAdapter(MessageParser* owner, bool isRequest)
    {
        if (isRequest)
            m_request = std::make_unique<Impl<true>>(owner);
        else
            m_response = std::make_unique<Impl<false>>(owner);
        forEach([owner](auto& parser)
            {
                // Without eager mode Beast stops after the head and needs another put() for the
                // body.
                parser.eager(true);
                // Beast takes a 32-bit limit: unclamped, a setting of 4294967296 would be cast to
                // 0.
                parser.header_limit(static_cast<std::uint32_t>(
                    std::min<std::size_t>(owner->m_maxHeaderSize, UINT32_MAX)));
                parser.body_limit(owner->m_maxBodySize);
                if (owner->m_skipBody)
                    parser.skip(true);
            });
    }

    std::size_t put(const char* data, std::size_t size, beast::error_code& ec)
    {
        std::size_t consumed = 0;
        forEach([&](auto& parser) { consumed = parser.put(boost::asio::buffer(data, size), ec); });
        return consumed;
    }

    void putEof(beast::error_code& ec) { forEach([&](auto& parser) { parser.put_eof(ec); }); }

    bool isDone() const { return m_request ? m_request->is_done() : m_response->is_done(); }
    bool isHeaderDone() const
    {
        return m_request ? m_request->is_header_done() : m_response->is_header_done();
    }
    bool gotSome() const { return m_request ? m_request->got_some() : m_response->got_some(); }
    bool needEof() const { return m_request ? m_request->need_eof() : m_response->need_eof(); }

private:
    template<bool isRequest>
    class Impl: public beast::http::basic_parser<isRequest>
    {
    public:
        explicit Impl(MessageParser* owner): m_owner(owner) {}

    private:
        void on_request_impl(
            beast::http::verb /*method*/, beast::string_view methodText, beast::string_view target,
            int version, beast::error_code& /*ec*/) override
        {
            Message* message = m_owner->m_message;
            message->reset(MessageType::request);
            Request* request = message->request();
            // The views point into the input buffer, which may be gone after this call, so the
            // bytes are copied.
            request->method = QByteArray(methodText.data(), (int) methodText.size());
            request->target = QByteArray(target.data(), (int) target.size());
            request->url = QUrl::fromEncoded(request->target);
            // Beast passes the version as one number: 11 becomes {1, 1} and 10 becomes {1, 0}.
            request->version = {version / 10, version % 10};
        }

        void on_response_impl(
            int code, beast::string_view reason, int version, beast::error_code& /*ec*/) override
        {
            Message* message = m_owner->m_message;
            message->reset(MessageType::response);
            Response* response = message->response();
            response->statusCode = code;
            response->reasonPhrase = QByteArray(reason.data(), (int) reason.size());
            response->version = {version / 10, version % 10};
        }

        void on_field_impl(
            beast::http::field /*name*/, beast::string_view name, beast::string_view value,
            beast::error_code& /*ec*/) override
        {
            m_owner->m_message->headers()->emplace(
                QByteArray(name.data(), (int) name.size()), QByteArray(value.data(), (int) value.size()));
        }

        void on_header_impl(beast::error_code& /*ec*/) override {}

        void on_body_init_impl(
            const boost::optional<std::uint64_t>& contentLength, beast::error_code& ec) override
        {
            // Checked here as well: Beast skips its own check when head and body come together.
            m_bodySize = 0;
            if (contentLength && *contentLength > m_owner->m_maxBodySize)
            {
                ec = beast::http::error::body_limit;
                return;
            }
            // Up to 1 MiB the declared length is reserved at once; a longer body grows the buffer
            // as its bytes arrive.
            if (contentLength && *contentLength <= 1024 * 1024)
                m_owner->m_body.reserve(static_cast<int>(*contentLength));
        }

        std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override
        {
            return appendBody(body, ec);
        }

        void on_chunk_header_impl(
            std::uint64_t /*size*/, beast::string_view /*extensions*/, beast::error_code& /*ec*/) override
        {
        }

        std::size_t on_chunk_body_impl(
            std::uint64_t /*remain*/, beast::string_view body, beast::error_code& ec) override
        {
            return appendBody(body, ec);
        }

        std::size_t appendBody(beast::string_view body, beast::error_code& ec)
        {
            // Counted apart from m_body, which fetchMessageBody() empties along the way: the limit
            // applies to the whole body, not to its unfetched part. A chunked body has no declared
            // length, so this total is what on_body_init_impl() cannot check.
            m_bodySize += body.size();
            if (m_bodySize > m_owner->m_maxBodySize)
            {
                ec = beast::http::error::body_limit;
                return 0;
            }
            m_owner->m_body.append(body.data(), (int) body.size());
            return body.size();
        }

        void on_finish_impl(beast::error_code& /*ec*/) override {}

        MessageParser* m_owner; //< the parser that receives the message's elements
        std::uint64_t m_bodySize = 0; //< body bytes of the message so far
    };

    // The two parsers are unrelated types, so `func` has to be generic. The constructor sets
    // exactly one of the pointers.
    template<typename Func>
    void forEach(Func func)
    {
        if (m_request)
            func(*m_request);
        else
            func(*m_response);
    }

    std::unique_ptr<Impl<true>> m_request; //< set when reading a request
    std::unique_ptr<Impl<false>> m_response; //< set when reading a response
};

} // namespace detail

// Any type other than response, none included, is treated as request. m_type is declared before
// m_maxBodySize, so it is already set when the default limit is chosen from it.
MessageParser::MessageParser(MessageType type):
    m_type(type == MessageType::response ? MessageType::response : MessageType::request),
    m_maxBodySize(m_type == MessageType::response
        ? kDefaultMaxResponseBodySize : kDefaultMaxRequestBodySize)
{
}

// Defined here because the header only forward-declares BeastParserAdapter, and unique_ptr needs
// the complete type to delete it.
MessageParser::~MessageParser() = default;

void MessageParser::setMessage(Message* message)
{
    m_message = message;
}

void MessageParser::createBeastParser()
{
    m_parser = std::make_unique<detail::BeastParserAdapter>(this, m_type == MessageType::request);
}

// Drops the unconsumed input but leaves m_body alone, so body bytes parsed before the failure can
// be fetched until reset().
ParserState MessageParser::fail(Error error)
{
    m_error = error;
    m_state = ParserState::failed;
    m_pending.clear();
    return m_state;
}

ParserState MessageParser::parse(const QByteArray& data, std::size_t* bytesProcessed)
{
    *bytesProcessed = 0;
    // Tested before the state, so input is held even after done or failed; m_state itself does not
    // change.
    if (m_holdInput)
    {
        m_heldInput.append(data);
        *bytesProcessed = (std::size_t) data.size();
        return ParserState::needMoreData;
    }
    if (m_state == ParserState::failed)
    {
        *bytesProcessed = (std::size_t) data.size();
        return m_state;
    }
    // Zero bytes are reported as processed, so the caller keeps `data` and can feed it again after
    // reset().
    if (m_state == ParserState::done)
        return m_state; //< Nothing more until reset().
    if (!m_message)
        return fail(Error::badMessage);
    if (!m_parser)
        createBeastParser();

    // Beast works on contiguous input: use the caller's bytes directly unless some are kept.
    const bool usePending = !m_pending.isEmpty();
    if (usePending)
        m_pending.append(data);
    const QByteArray& input = usePending ? m_pending : data;

    std::size_t offset = 0;
    const std::size_t size = (std::size_t) input.size();
    while (offset < size && !m_parser->isDone())
    {
        beast::error_code ec;
        const std::size_t consumed = m_parser->put(input.constData() + offset, size - offset, ec);
        offset += consumed;
        // Not a failure: the unconsumed tail goes to m_pending below and is retried with more
        // input.
        if (ec == beast::http::error::need_more)
            break;
        if (ec == beast::http::error::header_limit)
            return (*bytesProcessed = (std::size_t) data.size()), fail(Error::headerTooLarge);
        if (ec == beast::http::error::body_limit)
            return (*bytesProcessed = (std::size_t) data.size()), fail(Error::bodyTooLarge);
        if (ec)
            return (*bytesProcessed = (std::size_t) data.size()), fail(Error::badMessage);
        // No progress and no error: the same bytes would give the same result, so looping on would
        // never end.
        if (consumed == 0)
            break;
    }

    if (m_parser->isDone())
    {
        // Whatever is left after the message belongs to the caller; it all came with `data`.
        const std::size_t leftover = size - offset;
        *bytesProcessed = (std::size_t) data.size() - std::min(leftover, (std::size_t) data.size());
        // For example, with 10 bytes pending, 30 new ones and a message ending at offset 25, 15
        // bytes are left over and 15 of `data` are reported as processed. The pending copy can go,
        // since the caller still has the leftover bytes.
        m_pending.clear();
        m_state = ParserState::done;
        return m_state;
    }

    // Just the unconsumed tail is kept. The caller is told that all of `data` was processed,
    // because that tail now lives here.
    if (usePending)
        m_pending.remove(0, (int) offset);
    else if (offset < size)
        m_pending = data.mid((int) offset);
    *bytesProcessed = (std::size_t) data.size();

    if (m_parser->isHeaderDone())
        m_state = ParserState::readingBody;
    else if (m_parser->gotSome() || !m_pending.isEmpty())
        m_state = ParserState::readingMessage;
    else
        m_state = ParserState::needMoreData;
    return m_state;
}

ParserState MessageParser::parseEof()
{
    if (m_state == ParserState::done || m_state == ParserState::failed)
        return m_state;
    if (!m_parser || !m_message)
        return fail(Error::badMessage);
    beast::error_code ec;
    // A body with neither a length nor chunks ends here successfully. If the head promised 100
    // bytes and 40 came, Beast reports an error and the parse fails.
    m_parser->putEof(ec);
    if (ec || !m_parser->isDone())
        return fail(Error::badMessage);
    m_state = ParserState::done;
    return m_state;
}

void MessageParser::reset()
{
    // Dropping the adapter makes the next parse() build one with the current limits. The message
    // pointer, the limits and the held input stay, but m_skipBody is cleared and must be set again
    // for each response to HEAD.
    m_parser.reset();
    m_pending.clear();
    m_body.clear();
    m_state = ParserState::init;
    m_error = Error::none;
    m_skipBody = false;
}

QByteArray MessageParser::fetchMessageBody()
{
    QByteArray body;
    // Swapping hands the bytes over without copying and leaves m_body empty for the next portion.
    // Fetch before reset(), which discards them.
    body.swap(m_body);
    return body;
}

QByteArray MessageParser::takeHeldInput()
{
    QByteArray data;
    data.swap(m_heldInput);
    return data;
}

bool MessageParser::needEof() const
{
    // Ask before reset(): without a parser the answer is false.
    return m_parser && m_parser->needEof();
}

} // namespace vela_http
