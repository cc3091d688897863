/*
 * Turns a ClusterMessage into the byte layout of the bus and back. encode() writes the fields in a
 * fixed order without checking them against the message type. decode() walks the same order
 * through a Reader that holds the position, first checking the frame and then the rules that tie
 * fields to types, and gives up at the first mismatch. The two must change together, and kVersion
 * separates incompatible layouts.
 */
#include "cluster_message.h"

#include "cluster_settings.h"

namespace vela::hpm::cluster {

namespace {

// The length byte keeps only the low 8 bits of the size, so callers cut the bytes to 255 first.
// With 256 bytes it would be 0 and the reader would take the content for the next fields.
void writeShort(QByteArray* out, const QByteArray& bytes)
{
    out->append(static_cast<char>(static_cast<std::uint8_t>(bytes.size())));
    out->append(bytes);
}

void writeU32(QByteArray* out, std::uint32_t value)
{
    // Highest byte first: 300 goes out as 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8)
        out->append(static_cast<char>((value >> shift) & 0xff));
}

// A cursor over the received bytes. Each read checks what is left before it touches the data and
// returns false when there is too little. It keeps a reference, so the array must outlive it.
class Reader
{
public:
    explicit Reader(const QByteArray& data): m_data(data) {}

    bool byte(std::uint8_t* value)
    {
        if (m_position >= m_data.size())
            return false;
        *value = static_cast<std::uint8_t>(m_data[m_position++]);
        return true;
    }

    bool u32(std::uint32_t* value)
    {
        if (m_data.size() - m_position < 4)
            return false;
        *value = 0;
        for (int i = 0; i < 4; ++i)
            *value = (*value << 8) | static_cast<std::uint8_t>(m_data[m_position++]);
        return true;
    }

    bool bytes(std::size_t length, QByteArray* value)
    {
        // Compares with the remaining size instead of adding length to the position, which a huge
        // length could overflow. Passing the check also means that length fits the int casts
        // below.
        if (static_cast<std::size_t>(m_data.size() - m_position) < length)
            return false;
        *value = m_data.mid(m_position, static_cast<int>(length));
        m_position += static_cast<int>(length);
        return true;
    }

    bool shortBytes(QByteArray* value)
    {
        std::uint8_t length = 0;
        // When the content is cut short, the length byte is already consumed; decode() therefore
        // stops at the first failed read.
        return byte(&length) && bytes(length, value);
    }

    bool atEnd() const { return m_position == m_data.size(); }

private:
    const QByteArray& m_data;
    int m_position = 0;
};

std::optional<ClusterMessage> refuse(QString* problem, const QString& why)
{
    if (problem)
        *problem = why;
    return std::nullopt;
}

} // namespace

QString toString(ClusterMessage::Type type)
{
    switch (type)
    {
        case ClusterMessage::Type::connectionRequested: return "connectionRequested";
        case ClusterMessage::Type::connectionAck: return "connectionAck";
        case ClusterMessage::Type::forwardingFailed: return "forwardingFailed";
    }
    // Reached for a value outside the enumerators, so that a log line still shows the number.
    return QString("type %1").arg(static_cast<int>(type));
}

QByteArray ClusterMessage::encode() const
{
    QByteArray out;
    out.reserve(18 + sourceEndpoint.size() + from.size() + to.size() + sessionId.size() + systemId.size()
        + serverId.size() + payload.size());
    out.append("VC", 2);
    out.append(static_cast<char>(kVersion));
    out.append(static_cast<char>(type));
    // The limit counts UTF-8 bytes, not characters, because the length byte counts bytes.
    writeShort(&out, from.toUtf8().left(kMaxIdLength));
    writeShort(&out, to.toUtf8().left(kMaxIdLength));
    writeShort(&out, sessionId.left(kMaxIdLength));
    writeShort(&out, systemId.left(kMaxIdLength));
    writeShort(&out, serverId.left(kMaxIdLength));
    writeShort(&out, sourceEndpoint.left(kMaxIdLength));
    out.append(static_cast<char>(overUdp ? 1 : 0));
    // The cast keeps the bit pattern of a negative code: -1 travels as ff ff ff ff and decode()
    // casts it back to -1.
    writeU32(&out, static_cast<std::uint32_t>(resultCode));
    writeU32(&out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::optional<ClusterMessage> ClusterMessage::decode(
    const QByteArray& data, std::size_t maxPayloadBytes, QString* problem)
{
    Reader reader(data);
    QByteArray magic;
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    if (!reader.bytes(2, &magic) || magic != "VC")
        return refuse(problem, "not a cluster message");
    if (!reader.byte(&version) || version != kVersion)
        return refuse(problem, QString("unsupported version %1").arg(version));
    // The range must follow the enumerators of Type; a new type is refused here until the upper
    // bound is raised.
    if (!reader.byte(&type) || type < 1 || type > 3)
        return refuse(problem, QString("unknown type %1").arg(type));

    ClusterMessage message;
    message.type = static_cast<Type>(type);
    QByteArray from;
    QByteArray to;
    std::uint8_t flags = 0;
    std::uint32_t resultCode = 0;
    std::uint32_t payloadLength = 0;
    if (!reader.shortBytes(&from) || !reader.shortBytes(&to) || !reader.shortBytes(&message.sessionId)
        || !reader.shortBytes(&message.systemId) || !reader.shortBytes(&message.serverId)
        || !reader.shortBytes(&message.sourceEndpoint) || !reader.byte(&flags)
        || !reader.u32(&resultCode) || !reader.u32(&payloadLength))
    {
        return refuse(problem, "truncated");
    }
    // Unknown bits are refused rather than ignored: flags 3 leaves 2 after masking out bit 0.
    if ((flags & ~1u) != 0)
        return refuse(problem, QString("unknown flags %1").arg(flags));
    message.overUdp = (flags & 1u) != 0;
    // Checked before the payload is copied, so an announced length over the limit costs no
    // allocation.
    if (payloadLength > maxPayloadBytes)
        return refuse(problem, QString("payload of %1 bytes, over the limit").arg(payloadLength));
    if (!reader.bytes(payloadLength, &message.payload))
        return refuse(problem, "truncated payload");
    if (!reader.atEnd())
        return refuse(problem, "bytes after the end");

    message.from = QString::fromUtf8(from);
    message.to = QString::fromUtf8(to);
    message.resultCode = static_cast<std::int32_t>(resultCode);
    // Converting back and comparing refuses bytes that the UTF-8 conversion changed or dropped, so
    // the accepted text stands for exactly the bytes received.
    if (!isValidInstanceId(message.from) || message.from.toUtf8() != from)
        return refuse(problem, "malformed sender");
    if (!isValidInstanceId(message.to) || message.to.toUtf8() != to)
        return refuse(problem, "malformed receiver");
    if (message.sessionId.isEmpty())
        return refuse(problem, "no session id");

    const bool request = message.type == Type::connectionRequested;
    // Each comparison is true when presence and type disagree: a request without the id, or
    // another type with one.
    if (request != !message.systemId.isEmpty() || request != !message.serverId.isEmpty())
        return refuse(problem, "server id and system id belong to connectionRequested only");
    const bool ack = message.type == Type::connectionAck;
    // For an ack, an empty endpoint makes both sides true; for other types, a filled one makes
    // both sides false. Both cases are refused.
    if (ack == message.sourceEndpoint.isEmpty() || (!ack && message.overUdp))
        return refuse(problem, "source endpoint and transport belong to connectionAck only");
    for (const char c: message.sourceEndpoint)
    {
        // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or
        // unsigned (above '~').
        if (c <= ' ' || c > '~')
            return refuse(problem, "malformed source endpoint");
    }
    const bool carriesPayload = message.type != Type::forwardingFailed;
    if (carriesPayload == message.payload.isEmpty())
        return refuse(problem, "payload missing or unexpected");
    // A forwardingFailed message with code 0 still passes.
    if (message.type != Type::forwardingFailed && message.resultCode != 0)
        return refuse(problem, "result code belongs to forwardingFailed only");
    return message;
}

bool ClusterMessage::operator==(const ClusterMessage& other) const
{
    return type == other.type && from == other.from && to == other.to
        && sessionId == other.sessionId && systemId == other.systemId
        && serverId == other.serverId && sourceEndpoint == other.sourceEndpoint
        && overUdp == other.overUdp && resultCode == other.resultCode && payload == other.payload;
}

} // namespace vela::hpm::cluster
