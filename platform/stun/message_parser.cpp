/*
 * Turns wire bytes into a Message, from a stream or from a datagram, through one shared decoder.
 * parse() does the framing: it learns a message's size from messageSizeFromHeader(), gathers the
 * bytes in m_buffer when they come in pieces, and hands the complete message to the pointer
 * overload of parseDatagram(), which checks and decodes the attributes. The static methods touch
 * no parser state, but decoding uses a per-thread table to spot duplicates. Between messages
 * m_buffer is empty and m_expectedSize is 0; the two must be cleared together, or the next message
 * would be cut at the wrong place.
 */
#include "platform/stun/message_parser.h"

#include <bitset>

#include "platform/stun/detail/byte_order.h"
#include "platform/utils/assert.h"

namespace vela::stun {

using vela::utils::ParserState;

namespace {

constexpr std::size_t kAttributeHeaderSize = 4;

// Never returns null: a type without a case becomes attrs::Unknown carrying its number, so the
// decoding loop can call parseValue() without a check. A new attribute class needs a case here to
// be decoded as itself.
std::unique_ptr<attrs::Attribute> createAttribute(int type)
{
    namespace ext = extension::attrs;
    switch (type)
    {
        case attrs::MappedAddress::kType: return std::make_unique<attrs::MappedAddress>();
        case attrs::XorMappedAddress::kType: return std::make_unique<attrs::XorMappedAddress>();
        case attrs::UserName::kType: return std::make_unique<attrs::UserName>();
        case attrs::MessageIntegrity::kType: return std::make_unique<attrs::MessageIntegrity>();
        case attrs::ErrorCode::kType: return std::make_unique<attrs::ErrorCode>();
        case attrs::UnknownAttributes::kType: return std::make_unique<attrs::UnknownAttributes>();
        case attrs::Software::kType: return std::make_unique<attrs::Software>();
        case attrs::Fingerprint::kType: return std::make_unique<attrs::Fingerprint>();
        case attrs::ChangeRequest::kType: return std::make_unique<attrs::ChangeRequest>();
        case attrs::ResponseOrigin::kType: return std::make_unique<attrs::ResponseOrigin>();
        case attrs::OtherAddress::kType: return std::make_unique<attrs::OtherAddress>();
        case ext::ResultCode::kType: return std::make_unique<ext::ResultCode>();
        case ext::SystemId::kType: return std::make_unique<ext::SystemId>();
        case ext::ServerId::kType: return std::make_unique<ext::ServerId>();
        case ext::PublicEndpointList::kType: return std::make_unique<ext::PublicEndpointList>();
        default: return std::make_unique<attrs::Unknown>(type);
    }
}

/**
 * Which attribute types a message being parsed already holds. One table per thread, with only
 * the bits that were set cleared afterwards, keeps duplicate detection linear without
 * allocating per message.
 */
class SeenTypes
{
public:
    // Binds to the thread's shared table, so only one instance may be alive on a thread at a time:
    // a second would see the first one's types, and its destructor would wipe them.
    SeenTypes(): m_table(table()) {}
    ~SeenTypes()
    {
        // Runs on each return path of parseDatagram(), so a message rejected halfway leaves no
        // bits behind that would make the next message's attributes look like duplicates.
        for (const std::uint16_t type: m_table.set)
            m_table.bits.reset(type);
        m_table.set.clear();
    }

    /** False when the type was already seen. */
    bool insert(std::uint16_t type)
    {
        // The table has 65536 bits, so every 16-bit type is a valid index and test() cannot throw.
        if (m_table.bits.test(type))
            return false;
        m_table.bits.set(type);
        m_table.set.push_back(type);
        return true;
    }

private:
    struct Table
    {
        std::bitset<0x10000> bits; //< one bit per attribute type
        std::vector<std::uint16_t> set; //< the types whose bit is set
    };

    static Table& table()
    {
        thread_local Table instance;
        return instance;
    }

    Table& m_table; //< this thread's table
};

void setError(QString* errorText, QString text)
{
    if (errorText)
        *errorText = std::move(text);
}

} // namespace

void MessageParser::setMessage(Message* message)
{
    // A partial message in m_buffer is kept, and goes to whichever message is set when its last
    // byte arrives.
    m_message = message;
}

void MessageParser::reset()
{
    m_buffer.clear(); //< no buffer (QByteArray::resize(0) would allocate an empty one)
    m_expectedSize = 0;
    m_framingLost = false;
    m_errorText.clear();
}

// Zero can stand for failure because a valid total includes the header. The caller must have
// checked that a full header is present, as this method is not told how many bytes follow `data`.
std::size_t MessageParser::messageSizeFromHeader(const char* data, QString* errorText)
{
    const std::uint16_t type = detail::readUint16(data);
    if ((type & 0xC000) != 0)
    {
        setError(errorText, QStringLiteral("The first two bits of the message are not zero"));
        return 0;
    }
    if (detail::readUint32(data + 4) != kMagicCookie)
    {
        setError(errorText, QStringLiteral("Wrong magic cookie"));
        return 0;
    }
    // The length field leaves out the header: with a 20-byte header, a field of 8 gives a total of
    // 28. Attributes are padded to 4 bytes, so a length with a remainder cannot be right.
    const std::size_t length = detail::readUint16(data + 2);
    if (length % 4 != 0)
    {
        setError(errorText, QStringLiteral("Message length %1 is not a multiple of 4").arg(length));
        return 0;
    }
    const std::size_t total = kMessageHeaderSize + length;
    // parse() reserves its buffer by this total, so the limit also bounds the memory a header can
    // claim.
    if (total > kMaxMessageSize)
    {
        setError(errorText, QStringLiteral("Message of %1 bytes exceeds the maximum of %2 bytes")
            .arg(total).arg(kMaxMessageSize));
        return 0;
    }
    return total;
}

bool MessageParser::parseDatagram(const QByteArray& datagram, Message* message, QString* errorText)
{
    return parseDatagram(
        datagram.constData(), static_cast<std::size_t>(datagram.size()), message, errorText);
}

bool MessageParser::parseDatagram(
    const char* data, std::size_t size, Message* message, QString* errorText)
{
    // Cleared before the first check, so a failure never leaves the previous message's contents.
    // Later failures clear again because the header and some attributes may be filled by then.
    message->clear();
    if (size < kMessageHeaderSize)
    {
        setError(errorText, QStringLiteral("Message of %1 bytes is shorter than its header")
            .arg(size));
        return false;
    }
    const std::size_t expectedSize = messageSizeFromHeader(data, errorText);
    if (expectedSize == 0)
        return false;
    if (expectedSize != size)
    {
        setError(errorText, QStringLiteral("Message length %1 does not match the %2 bytes received")
            .arg(expectedSize - kMessageHeaderSize).arg(size));
        return false;
    }

    const std::uint16_t type = detail::readUint16(data);
    Header& header = message->header;
    // The two class bits, 0x0010 and 0x0100, sit between the method bits, so the method is joined
    // from three pieces. Type 0x0111 gives method 1 and class 1 | 2 = 3; type 0x0101 gives method
    // 1 and class 2.
    header.method = (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
    header.messageClass = static_cast<MessageClass>(((type & 0x0010) >> 4) | ((type & 0x0100) >> 7));
    header.transactionId = QByteArray(data + 8, Header::kTransactionIdSize);

    // One allocation for the attribute list instead of one each time it grows.
    std::size_t attributeCount = 0;
    // This pass only sizes the list: a bad length moves `at` past the end and stops the loop, and
    // the real checks follow below. A 5-byte value is padded to 8, so its step is 12. Duplicates
    // that are skipped later are counted too, which merely reserves more.
    for (std::size_t at = kMessageHeaderSize; at + kAttributeHeaderSize <= size;
        at += kAttributeHeaderSize + ((detail::readUint16(data + at + 2) + 3u) & ~std::size_t(3)))
    {
        ++attributeCount;
    }
    message->m_attributes.reserve(attributeCount);

    SeenTypes seen;
    int integrityOffset = -1;
    std::size_t pos = kMessageHeaderSize;
    while (pos < size)
    {
        if (size - pos < kAttributeHeaderSize)
        {
            setError(errorText, QStringLiteral("Truncated attribute header at offset %1").arg(pos));
            message->clear();
            return false;
        }
        const std::uint16_t attributeType = detail::readUint16(data + pos);
        const std::size_t valueSize = detail::readUint16(data + pos + 2);
        const std::size_t valueStart = pos + kAttributeHeaderSize;
        const std::size_t paddedSize = (valueSize + 3) & ~std::size_t(3);
        // The header check above keeps the subtraction from wrapping. Testing the padded size
        // ensures that `next` is at most `size`.
        if (paddedSize > size - valueStart)
        {
            setError(errorText, QStringLiteral("Attribute 0x%1 runs past the end of the message")
                .arg(attributeType, 4, 16, QLatin1Char('0')));
            message->clear();
            return false;
        }
        const std::size_t next = valueStart + paddedSize;

        // Handled ahead of the integrity and duplicate checks, so that it is verified even when it
        // follows MESSAGE-INTEGRITY.
        if (attributeType == attrs::Fingerprint::kType)
        {
            attrs::Fingerprint fingerprint;
            // The position is tested first, so a misplaced attribute is not parsed and `next`
            // alone tells the two errors apart.
            if (next != size || !fingerprint.parseValue(header, data + valueStart, valueSize))
            {
                setError(errorText, next != size
                    ? QStringLiteral("FINGERPRINT is not the last attribute")
                    : QStringLiteral("Malformed FINGERPRINT"));
                message->clear();
                return false;
            }
            if (fingerprint.value() != attrs::Fingerprint::compute(data, pos))
            {
                setError(errorText, QStringLiteral("Wrong FINGERPRINT"));
                message->clear();
                return false;
            }
            message->m_attributes.push_back(fingerprint.clone());
            break;
        }

        // After MESSAGE-INTEGRITY everything but FINGERPRINT is ignored; of duplicates the
        // first one wins.
        if (integrityOffset < 0 && seen.insert(attributeType))
        {
            auto attribute = createAttribute(attributeType);
            if (!attribute->parseValue(header, data + valueStart, valueSize))
            {
                setError(errorText, QStringLiteral("Malformed attribute 0x%1")
                    .arg(attributeType, 4, 16, QLatin1Char('0')));
                message->clear();
                return false;
            }
            if (attributeType == attrs::MessageIntegrity::kType)
                integrityOffset = static_cast<int>(pos);
            message->m_attributes.push_back(std::move(attribute));
        }
        pos = next;
    }

    if (integrityOffset >= 0)
    {
        // A deep copy from the start of the message through the end of MESSAGE-INTEGRITY: `data`
        // belongs to the caller and may be gone when the integrity is checked against the received
        // bytes.
        message->m_receivedBytes = QByteArray(
            data, integrityOffset + static_cast<int>(kAttributeHeaderSize + attrs::MessageIntegrity::kSize));
        message->m_receivedIntegrityOffset = integrityOffset;
    }
    return true;
}

ParserState MessageParser::parse(const QByteArray& data, std::size_t* bytesProcessed)
{
    *bytesProcessed = 0;
    const char* input = data.constData();
    const std::size_t inputSize = static_cast<std::size_t>(data.size());

    if (!m_message)
    {
        VELA_ASSERT(m_message, "No message to parse into");
        return ParserState::failed;
    }
    if (m_framingLost)
    {
        // The stream cannot be resynchronised: drop everything until reset().
        *bytesProcessed = inputSize;
        return ParserState::failed;
    }

    // Fast path: a whole message at the start of the input and nothing gathered before.
    if (m_buffer.isEmpty() && inputSize >= kMessageHeaderSize)
    {
        // Decodes straight from the input without copying. If the message is incomplete, nothing
        // has been stored yet; the code below gathers it and reads the header again.
        const std::size_t size = messageSizeFromHeader(input, &m_errorText);
        if (size == 0)
        {
            m_framingLost = true;
            *bytesProcessed = inputSize;
            return ParserState::failed;
        }
        if (inputSize >= size)
        {
            *bytesProcessed = size;
            return parseDatagram(input, size, m_message, &m_errorText)
                ? ParserState::done
                : ParserState::failed;
        }
    }

    std::size_t consumed = 0;
    auto take = [&](std::size_t wanted)
    {
        const std::size_t count = std::min(wanted, inputSize - consumed);
        m_buffer.append(input + consumed, static_cast<int>(count));
        consumed += count;
    };

    if (m_expectedSize == 0)
    {
        take(kMessageHeaderSize - static_cast<std::size_t>(m_buffer.size()));
        if (static_cast<std::size_t>(m_buffer.size()) < kMessageHeaderSize)
        {
            *bytesProcessed = consumed;
            // The buffer is still empty only when this call brought no bytes and no message had
            // begun.
            return m_buffer.isEmpty() ? ParserState::needMoreData : ParserState::readingMessage;
        }
        m_expectedSize = messageSizeFromHeader(m_buffer.constData(), &m_errorText);
        if (m_expectedSize == 0)
        {
            m_framingLost = true;
            m_buffer.clear();
            *bytesProcessed = inputSize;
            return ParserState::failed;
        }
        m_buffer.reserve(static_cast<int>(m_expectedSize));
    }

    // Example with a 20-byte header: 8 bytes arrive and are kept. The next call brings 30: 12
    // complete the header, which announces 28 in total, 8 more complete the message, and 20 are
    // reported as consumed, leaving 10 to the caller.
    take(m_expectedSize - static_cast<std::size_t>(m_buffer.size()));
    *bytesProcessed = consumed;
    if (static_cast<std::size_t>(m_buffer.size()) < m_expectedSize)
        return ParserState::readingMessage;

    const bool parsed = parseDatagram(m_buffer.constData(), m_expectedSize, m_message, &m_errorText);
    // Dropped whether or not decoding worked: the size was known, so the next message starts right
    // after these bytes.
    m_buffer.clear();
    m_expectedSize = 0;
    return parsed ? ParserState::done : ParserState::failed;
}

} // namespace vela::stun
