/*
 * Converts record fields to and from the values of STUN attributes. A reader fetches the raw
 * bytes, decodes them, and on failure sets the error text and returns false. Optional readers
 * first settle the absent case, and several then hand over to the required form. Booleans and
 * unsigned numbers travel through the signed 32-bit functions, and keep-alive options through the
 * string ones. The readers leave an earlier error text in place, so it has to be cleared before a
 * new parse starts.
 */
#include "platform/hpm/api/stun_message_parse_helper.h"

#include "platform/hpm/api/attribute_types.h"
#include "platform/stun/attrs/int_attribute.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/detail/byte_order.h"
#include "platform/stun/extension/endpoint_list.h"

namespace vela::hpm::api {

namespace {

using vela::stun::attrs::IntAttribute;
using vela::stun::attrs::Unknown;
using vela::stun::extension::attrs::EndpointList;

/** The raw value of an attribute, or null when the message has none of that type. */
const QByteArray* rawValue(const vela::stun::Message& message, int type)
{
    // After a null from here the readers ask hasAttribute(), so an attribute that is present but
    // has no raw value of this kind counts as malformed, not missing.
    const auto* attribute = message.getAttribute<Unknown>(type);
    // The pointer refers to bytes held by the attribute, so it must not be used after the message
    // is gone.
    return attribute ? &attribute->rawValue() : nullptr;
}

bool decodeInt64(const QByteArray& value, std::int64_t* out)
{
    if (value.size() != 8)
        return false;
    // Both halves are widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. Bytes 00 00 00 01 00 00 00 02 give high 1 and low 2, hence 4294967298.
    const std::uint64_t high = vela::stun::detail::readUint32(value.constData());
    const std::uint64_t low = vela::stun::detail::readUint32(value.constData() + 4);
    *out = static_cast<std::int64_t>((high << 32) | low);
    return true;
}

} // namespace

bool StunMessageParseHelper::setMissing(int type)
{
    m_errorText = QStringLiteral("Attribute %1 is required").arg(attributeName(type));
    // The constant false lets a reader set the text and fail in a single return statement.
    return false;
}

bool StunMessageParseHelper::setMalformed(int type)
{
    m_errorText = QStringLiteral("Attribute %1 is malformed").arg(attributeName(type));
    return false;
}

bool StunMessageParseHelper::readString(
    const vela::stun::Message& message, int type, QByteArray* out)
{
    const QByteArray* value = rawValue(message, type);
    if (!value)
        return message.hasAttribute(type) ? setMalformed(type) : setMissing(type);
    *out = *value;
    return true;
}

bool StunMessageParseHelper::readOptionalString(
    const vela::stun::Message& message, int type, boost::optional<QByteArray>* out)
{
    // Absent gives none, while a present attribute with an empty value gives an engaged, empty
    // string, so the caller can tell the two apart.
    const QByteArray* value = rawValue(message, type);
    if (!value)
    {
        if (message.hasAttribute(type))
            return setMalformed(type);
        *out = boost::none;
        return true;
    }
    *out = *value;
    return true;
}

bool StunMessageParseHelper::readOptionalString(
    const vela::stun::Message& message, int type, QByteArray* out)
{
    // Unlike the overload above, this one gives the same empty result for an absent attribute and
    // for an empty one.
    if (!message.hasAttribute(type))
    {
        out->clear();
        return true;
    }
    return readString(message, type, out);
}

bool StunMessageParseHelper::readOptionalKeepAliveOptions(
    const vela::stun::Message& message, int type, boost::optional<KeepAliveOptions>* out)
{
    boost::optional<QByteArray> text;
    if (!readOptionalString(message, type, &text))
        return false;
    if (!text)
    {
        *out = boost::none;
        return true;
    }
    // Text that does not convert to options is reported as malformed, even though the attribute
    // itself is optional.
    auto options = KeepAliveOptions::fromString(QString::fromUtf8(*text));
    if (!options)
        return setMalformed(type);
    *out = *options;
    return true;
}

bool StunMessageParseHelper::readInt(
    const vela::stun::Message& message, int type, std::int32_t* out)
{
    const QByteArray* value = rawValue(message, type);
    if (!value)
        return message.hasAttribute(type) ? setMalformed(type) : setMissing(type);
    if (!IntAttribute::decode(*value, out))
        return setMalformed(type);
    return true;
}

bool StunMessageParseHelper::readOptionalInt(
    const vela::stun::Message& message, int type, std::int32_t defaultValue, std::int32_t* out)
{
    if (!message.hasAttribute(type))
    {
        *out = defaultValue;
        return true;
    }
    return readInt(message, type, out);
}

bool StunMessageParseHelper::readOptionalUint(
    const vela::stun::Message& message, int type, std::uint32_t defaultValue, std::uint32_t* out)
{
    std::int32_t value = 0;
    // The default goes through the signed type and back with its bits kept: 0xFFFFFFFF is passed
    // as -1 and comes out as 0xFFFFFFFF.
    if (!readOptionalInt(message, type, static_cast<std::int32_t>(defaultValue), &value))
        return false;
    *out = static_cast<std::uint32_t>(value);
    return true;
}

bool StunMessageParseHelper::readOptionalBool(
    const vela::stun::Message& message, int type, bool defaultValue, bool* out)
{
    std::int32_t value = 0;
    if (!readOptionalInt(message, type, defaultValue ? 1 : 0, &value))
        return false;
    // Only 0 and 1 are accepted; a 2 is malformed and does not count as true.
    if (value != 0 && value != 1)
        return setMalformed(type);
    *out = value == 1;
    return true;
}

bool StunMessageParseHelper::readOptionalInt64(
    const vela::stun::Message& message, int type, std::int64_t defaultValue, std::int64_t* out)
{
    if (!message.hasAttribute(type))
    {
        *out = defaultValue;
        return true;
    }
    const QByteArray* value = rawValue(message, type);
    // Absence was settled above, so a null here means a present attribute without a raw value.
    if (!value || !decodeInt64(*value, out))
        return setMalformed(type);
    return true;
}

bool StunMessageParseHelper::readEndpoints(
    const vela::stun::Message& message, int type, std::vector<SocketAddress>* out,
    PortZero portZero)
{
    const QByteArray* value = rawValue(message, type);
    if (!value)
        return message.hasAttribute(type) ? setMalformed(type) : setMissing(type);
    if (!readEndpointItems(*value, portZero, out))
        return setMalformed(type);
    return true;
}

bool StunMessageParseHelper::readOptionalEndpoints(
    const vela::stun::Message& message, int type, std::vector<SocketAddress>* out,
    PortZero portZero)
{
    if (!message.hasAttribute(type))
    {
        out->clear();
        return true;
    }
    return readEndpoints(message, type, out, portZero);
}

bool StunMessageParseHelper::readStringList(
    const vela::stun::Message& message, int type, std::vector<QByteArray>* out)
{
    const QByteArray* value = rawValue(message, type);
    if (!value)
        return message.hasAttribute(type) ? setMalformed(type) : setMissing(type);

    // Items are gathered locally, so `*out` stays unchanged when a later item turns out malformed.
    std::vector<QByteArray> items;
    const char* data = value->constData();
    const std::size_t size = static_cast<std::size_t>(value->size());
    std::size_t pos = 0;
    // Bytes 00 02 61 62 00 00 give "ab", then an empty item, and the loop ends at position 6. An
    // empty value skips the loop and gives an empty list.
    while (pos < size)
    {
        // A single leftover byte cannot hold the 16-bit length and must not be read as one.
        if (size - pos < 2)
            return setMalformed(type);
        const std::size_t itemSize = vela::stun::detail::readUint16(data + pos);
        pos += 2;
        // The length is compared with what remains, which cannot wrap because `pos` is at most
        // `size` here. For 00 05 61 the length is 5 with one byte left, so the list is malformed.
        if (itemSize > size - pos)
            return setMalformed(type);
        items.emplace_back(data + pos, static_cast<int>(itemSize));
        pos += itemSize;
    }
    *out = std::move(items);
    return true;
}

void StunMessageParseHelper::writeString(
    vela::stun::Message* message, int type, const QByteArray& value)
{
    message->newAttribute<Unknown>(type, value);
}

void StunMessageParseHelper::writeInt(vela::stun::Message* message, int type, std::int32_t value)
{
    message->newAttribute<IntAttribute>(type, value);
}

void StunMessageParseHelper::writeUint(vela::stun::Message* message, int type, std::uint32_t value)
{
    // The cast keeps the bit pattern, and readOptionalUint() reverses it.
    writeInt(message, type, static_cast<std::int32_t>(value));
}

void StunMessageParseHelper::writeBool(vela::stun::Message* message, int type, bool value)
{
    writeInt(message, type, value ? 1 : 0);
}

void StunMessageParseHelper::writeInt64(vela::stun::Message* message, int type, std::int64_t value)
{
    QByteArray bytes;
    bytes.reserve(8);
    // Splitting the unsigned form avoids right-shifting a negative number; -1 becomes two halves
    // of 0xFFFFFFFF.
    const auto bits = static_cast<std::uint64_t>(value);
    // The high half goes first, in the order decodeInt64() reads.
    vela::stun::detail::appendUint32(&bytes, static_cast<std::uint32_t>(bits >> 32));
    vela::stun::detail::appendUint32(&bytes, static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
    message->newAttribute<Unknown>(type, std::move(bytes));
}

void StunMessageParseHelper::writeEndpoints(
    vela::stun::Message* message, int type, const std::vector<SocketAddress>& endpoints)
{
    message->newAttribute<EndpointList>(type, endpoints);
}

void StunMessageParseHelper::writeKeepAliveOptions(
    vela::stun::Message* message, int type, const KeepAliveOptions& options)
{
    writeString(message, type, options.toString().toUtf8());
}

void StunMessageParseHelper::writeStringList(
    vela::stun::Message* message, int type, const std::vector<QByteArray>& items)
{
    QByteArray bytes;
    for (const QByteArray& item: items)
    {
        // The length must fit its 16-bit prefix. Without the cut, an item of 65536 bytes would get
        // the length 0 and its content would be read back as further items.
        const int size = std::min(item.size(), 0xFFFF);
        vela::stun::detail::appendUint16(&bytes, static_cast<std::uint16_t>(size));
        bytes.append(item.constData(), size);
    }
    message->newAttribute<Unknown>(type, std::move(bytes));
}

} // namespace vela::hpm::api
