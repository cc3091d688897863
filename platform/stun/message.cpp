#include "platform/stun/message.h"

#include <algorithm>
#include <cstring>

#include <QtCore/QMessageAuthenticationCode>

#include "platform/stun/detail/byte_order.h"
#include "platform/utils/assert.h"

namespace vela::stun {

namespace {

constexpr std::size_t kAttributeHeaderSize = 4;
constexpr std::size_t kFingerprintAttributeSize = kAttributeHeaderSize + 4;
constexpr std::size_t kIntegrityAttributeSize =
    kAttributeHeaderSize + attrs::MessageIntegrity::kSize;
constexpr int kMaxAttributeValueSize = 0xFFFF;

// The class bits sit between the method bits: method bits 0-3 stay, 4-6 move up by one and 7-11 by
// two, leaving bits 4 and 8 for the class. Method 1 with successResponse (2) gives 0x0001 | 0x0100
// = 0x0101.
std::uint16_t messageType(const Header& header)
{
    const auto method = static_cast<std::uint16_t>(header.method & kMaxMethod);
    const auto messageClass = static_cast<std::uint16_t>(header.messageClass);
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1)
        | ((method & 0x0F80) << 2) | ((messageClass & 0x1) << 4) | ((messageClass & 0x2) << 7));
}

// The field lies after the two type bytes, and the length it holds excludes the 20-byte header.
void setLengthField(QByteArray* out, int messageStart, std::size_t length)
{
    detail::writeUint16At(out, messageStart + 2, static_cast<std::uint16_t>(length));
}

/** Writes the TLV head, the value and zero padding. */
void appendAttribute(QByteArray* out, const Header& header, const attrs::Attribute& attribute)
{
    const int headStart = out->size();
    detail::appendUint16(out, static_cast<std::uint16_t>(attribute.getType()));
    // A placeholder: the size is known once serializeValue() has appended the value.
    detail::appendUint16(out, 0);
    attribute.serializeValue(header, out);
    int valueSize = out->size() - headStart - static_cast<int>(kAttributeHeaderSize);
    if (valueSize > kMaxAttributeValueSize)
    {
        VELA_ASSERT(false, QStringLiteral("STUN attribute 0x%1 value of %2 bytes is cut to 65535")
            .arg(attribute.getType(), 0, 16).arg(valueSize));
        out->resize(headStart + static_cast<int>(kAttributeHeaderSize) + kMaxAttributeValueSize);
        valueSize = kMaxAttributeValueSize;
    }
    detail::writeUint16At(out, headStart + 2, static_cast<std::uint16_t>(valueSize));
    // Attributes are aligned to 4 bytes, but the length field holds the unpadded size. A 5-byte
    // value gets 3 zeros; an 8-byte value gets (4 - 0) % 4 = 0.
    const int padding = (4 - valueSize % 4) % 4;
    static const char kZeros[4] = {0, 0, 0, 0};
    out->append(kZeros, padding);
}

// The caller must pass at least integrityOffset bytes, and the offset must not be below the header
// size.
QByteArray computeHmac(
    const QByteArray& key, const char* message, std::size_t integrityOffset)
{
    // The length field counts the message up to the end of MESSAGE-INTEGRITY.
    char head[kMessageHeaderSize];
    // The header is patched in a copy, since the message is const and its own length may differ,
    // for example by counting a FINGERPRINT. With MESSAGE-INTEGRITY at offset 28, the length
    // hashed is 28 - 20 + 24 = 32.
    std::memcpy(head, message, kMessageHeaderSize);
    const std::size_t length = integrityOffset - kMessageHeaderSize + kIntegrityAttributeSize;
    head[2] = static_cast<char>((length >> 8) & 0xFF);
    head[3] = static_cast<char>(length & 0xFF);

    QMessageAuthenticationCode mac(QCryptographicHash::Sha1, key);
    mac.addData(head, static_cast<int>(kMessageHeaderSize));
    mac.addData(message + kMessageHeaderSize,
        static_cast<int>(integrityOffset - kMessageHeaderSize));
    return mac.result();
}

bool equalInConstantTime(const char* a, const char* b, std::size_t size)
{
    // Differences are gathered over all bytes with no early exit, so the time taken does not tell
    // where the first mismatch is; volatile keeps the compiler from shortening the loop.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

namespace attrs {

std::shared_ptr<const AttributeBlock::Contents> AttributeBlock::share(Message&& attributes)
{
    auto contents = std::make_shared<Contents>();
    const Header header;
    for (auto& attribute: attributes.m_attributes)
    {
        const int type = attribute->getType();
        if (type == kType || type == MessageIntegrity::kType || type == Fingerprint::kType)
        {
            VELA_ASSERT(false, QStringLiteral("STUN attribute 0x%1 cannot be shared in a block")
                .arg(type, 0, 16));
            continue;
        }
        appendAttribute(&contents->encoded, header, *attribute);
        contents->attributes.push_back(std::move(attribute));
    }
    attributes.clear();
    return contents;
}

AttributeBlock::AttributeBlock(std::shared_ptr<const Contents> contents):
    m_contents(std::move(contents))
{
}

void AttributeBlock::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    out->append(m_contents->encoded);
}

bool AttributeBlock::parseValue(const Header& /*header*/, const char* /*data*/, std::size_t /*size*/)
{
    return false; //< never received: kType is not a wire type
}

std::unique_ptr<Attribute> AttributeBlock::clone() const
{
    return std::make_unique<AttributeBlock>(m_contents);
}

QString AttributeBlock::toString() const
{
    return QStringLiteral("block of %1 attributes").arg(m_contents->attributes.size());
}

const Attribute* AttributeBlock::find(int type) const
{
    for (const auto& attribute: m_contents->attributes)
    {
        if (attribute->getType() == type)
            return attribute.get();
    }
    return nullptr;
}

} // namespace attrs

Message::Message(Header header):
    header(std::move(header))
{
}

Message::Message(const Message& other):
    header(other.header),
    m_integrityKey(other.m_integrityKey),
    m_computeIntegrity(other.m_computeIntegrity),
    m_receivedBytes(other.m_receivedBytes),
    m_receivedIntegrityOffset(other.m_receivedIntegrityOffset)
{
    // Attributes are owned through unique_ptr, so a copy needs clone(), which also keeps their
    // concrete types.
    m_attributes.reserve(other.m_attributes.size());
    for (const auto& attribute: other.m_attributes)
        m_attributes.push_back(attribute->clone());
}

Message& Message::operator=(const Message& other)
{
    if (this != &other)
    {
        // The copy is made first, so an exception while cloning leaves this message unchanged.
        Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Message::addAttribute(std::unique_ptr<attrs::Attribute> attribute)
{
    if (!attribute)
        return;
    dropReceivedBytes();
    const int type = attribute->getType();
    if (type == attrs::AttributeBlock::kType)
    {
        // Its types are new to the message: one found here is taken out of the block's first.
        for (const auto& member: static_cast<const attrs::AttributeBlock&>(*attribute).attributes())
            eraseAttribute(member->getType());
        m_attributes.push_back(std::move(attribute));
        return;
    }
    for (auto& existing: m_attributes)
    {
        const int existingType = existing->getType();
        if (existingType == type)
        {
            existing = std::move(attribute);
            return;
        }
        if (existingType == attrs::AttributeBlock::kType
            && static_cast<const attrs::AttributeBlock&>(*existing).find(type))
        {
            // The block's own copy of the type is replaced: as separate attributes first.
            expandBlockOf(type);
            return addAttribute(std::move(attribute));
        }
    }
    m_attributes.push_back(std::move(attribute));
}

void Message::eraseAttribute(int type)
{
    dropReceivedBytes();
    expandBlockOf(type);
    if (type == attrs::MessageIntegrity::kType)
    {
        m_computeIntegrity = false;
        m_integrityKey.clear();
    }
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it)
    {
        if ((*it)->getType() == type)
        {
            m_attributes.erase(it);
            return;
        }
    }
}

const attrs::Attribute* Message::getAttribute(int type) const
{
    return findAttribute(type);
}

const attrs::Attribute* Message::findAttribute(int type) const
{
    for (const auto& attribute: m_attributes)
    {
        const int attributeType = attribute->getType();
        if (attributeType == type)
            return attribute.get();
        if (attributeType == attrs::AttributeBlock::kType)
        {
            if (const auto* member = static_cast<const attrs::AttributeBlock&>(*attribute).find(type))
                return member;
        }
    }
    return nullptr;
}

void Message::expandBlockOf(int type)
{
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it)
    {
        if ((*it)->getType() != attrs::AttributeBlock::kType)
            continue;
        const auto& block = static_cast<const attrs::AttributeBlock&>(**it);
        if (!block.find(type))
            continue;
        std::vector<std::unique_ptr<attrs::Attribute>> copies;
        copies.reserve(block.attributes().size());
        for (const auto& member: block.attributes())
            copies.push_back(member->clone());
        it = m_attributes.erase(it);
        m_attributes.insert(it, std::make_move_iterator(copies.begin()),
            std::make_move_iterator(copies.end()));
        return; //< a type is in one block at most
    }
}

std::size_t Message::attributeCount() const
{
    std::size_t count = 0;
    for (const auto& attribute: m_attributes)
    {
        count += attribute->getType() == attrs::AttributeBlock::kType
            ? static_cast<const attrs::AttributeBlock&>(*attribute).attributes().size()
            : 1;
    }
    return count;
}

void Message::clear()
{
    // The default header has an empty transaction id, which encode() would write as 12 zero bytes.
    header = Header();
    m_attributes.clear();
    m_integrityKey.clear();
    m_computeIntegrity = false;
    dropReceivedBytes();
}

void Message::dropReceivedBytes()
{
    m_receivedBytes.clear();
    m_receivedIntegrityOffset = -1;
}

void Message::insertIntegrity(const QByteArray& userName, const QByteArray& key)
{
    newAttribute<attrs::UserName>(userName);
    // Added as a placeholder: encode() computes the HMAC from the stored key at each call, so
    // attributes added after this one are covered too.
    newAttribute<attrs::MessageIntegrity>();
    m_integrityKey = key;
    m_computeIntegrity = true;
}

void Message::insertFingerprint()
{
    // The value is likewise filled in by encode(), over the finished message.
    newAttribute<attrs::Fingerprint>();
}

bool Message::verifyIntegrity(const QByteArray& userName, const QByteArray& key) const
{
    const auto* userNameAttribute = getAttribute<attrs::UserName>();
    // A missing USERNAME fails just like a different one, before any HMAC is computed.
    if (!userNameAttribute || userNameAttribute->getString() != userName)
        return false;
    return verifyIntegrityKey(key);
}

bool Message::verifyIntegrityKey(const QByteArray& key) const
{
    if (!hasIntegrity())
        return false;

    QByteArray encoded;
    // Received bytes are hashed as they came, because encoding again could change the attribute
    // order or the padding and so the HMAC.
    const QByteArray* bytes = &m_receivedBytes;
    int integrityOffset = m_receivedIntegrityOffset;
    if (integrityOffset < 0)
    {
        // Built here, not received: check what would go on the wire.
        encode(&encoded, &integrityOffset);
        bytes = &encoded;
    }
    // Ensures a full header before the attribute and room for its head and HMAC, which the pointer
    // arithmetic below relies on.
    if (integrityOffset < static_cast<int>(kMessageHeaderSize)
        || bytes->size() < integrityOffset + static_cast<int>(kIntegrityAttributeSize))
    {
        return false;
    }

    const QByteArray expected =
        computeHmac(key, bytes->constData(), static_cast<std::size_t>(integrityOffset));
    return expected.size() == static_cast<int>(attrs::MessageIntegrity::kSize)
        && equalInConstantTime(
            expected.constData(),
            bytes->constData() + integrityOffset + kAttributeHeaderSize,
            attrs::MessageIntegrity::kSize);
}

// Lists types in message order; the result is empty when there is nothing the receiver would have
// to reject.
std::vector<int> Message::unknownComprehensionRequiredAttributes() const
{
    std::vector<int> result;
    for (const auto& attribute: m_attributes)
    {
        const int type = attribute->getType();
        if (attrs::isComprehensionRequired(type) && !attrs::isKnownComprehensionRequired(type))
            result.push_back(type);
    }
    return result;
}

QByteArray Message::serialize() const
{
    QByteArray result;
    encode(&result, nullptr);
    return result;
}

void Message::serialize(QByteArray* out) const
{
    // Drops the old content but lets a caller reuse one buffer for several messages.
    out->resize(0);
    encode(out, nullptr);
}

void Message::encode(QByteArray* out, int* integrityOffset) const
{
    const int start = out->size();
    if (integrityOffset)
        *integrityOffset = -1;

    detail::appendUint16(out, messageType(header));
    detail::appendUint16(out, 0);
    detail::appendUint32(out, kMagicCookie);
    // An id of another size is cut or padded with zeros to 12 bytes.
    const int idSize = std::min(header.transactionId.size(), Header::kTransactionIdSize);
    out->append(header.transactionId.constData(), idSize);
    static const char kZeroId[Header::kTransactionIdSize] = {};
    out->append(kZeroId, Header::kTransactionIdSize - idSize);

    const attrs::Attribute* integrity = nullptr;
    const attrs::Attribute* fingerprint = nullptr;
    for (const auto& attribute: m_attributes)
    {
        if (attribute->getType() == attrs::MessageIntegrity::kType)
            integrity = attribute.get();
        else if (attribute->getType() == attrs::Fingerprint::kType)
            fingerprint = attribute.get();
        else if (attribute->getType() == attrs::AttributeBlock::kType)
            attribute->serializeValue(header, out); //< whole TLVs, encoded once
        else
            appendAttribute(out, header, *attribute);
    }

    if (integrity)
    {
        const std::size_t offset = static_cast<std::size_t>(out->size() - start);
        if (integrityOffset)
            *integrityOffset = static_cast<int>(offset);
        if (m_computeIntegrity)
        {
            appendAttribute(out, header, attrs::MessageIntegrity(
                computeHmac(m_integrityKey, out->constData() + start, offset)));
        }
        else
        {
            appendAttribute(out, header, *integrity);
        }
    }

    if (fingerprint)
    {
        const std::size_t size = static_cast<std::size_t>(out->size() - start);
        setLengthField(out, start, size - kMessageHeaderSize + kFingerprintAttributeSize);
        appendAttribute(out, header, attrs::Fingerprint(
            attrs::Fingerprint::compute(out->constData() + start, size)));
    }

    const std::size_t total = static_cast<std::size_t>(out->size() - start);
    VELA_ASSERT(total <= kMaxMessageSize,
        QStringLiteral("STUN message of %1 bytes exceeds the maximum of %2 bytes")
            .arg(total).arg(kMaxMessageSize));
    setLengthField(out, start, total - kMessageHeaderSize);
}

QString Message::toString() const
{
    return QStringLiteral("%1, %2 attributes").arg(header.toString()).arg(attributeCount());
}

} // namespace vela::stun
