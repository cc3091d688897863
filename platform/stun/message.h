#pragma once

// A STUN message (RFC 5389).
//
// Wire format (RFC 5389, section 6), all numbers in network byte order:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     STUN Message Type     |         Message Length        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         Magic Cookie (0x2112A442)             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                                                               |
//   |                     Transaction ID (96 bits)                  |
//   |                                                               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The message type interleaves the 12-bit method (M11..M0) with the two class bits C1 C0
// (section 6, figure 3):
//
//    13 12 11 10  9  8  7  6  5  4  3  2  1  0
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |M |M |M |M |M |C1|M |M |M |C0|M |M |M |M |
//   |11|10|9 |8 |7 |  |6 |5 |4 |  |3 |2 |1 |0 |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//
// The message length counts the bytes after the 20-byte header and is a multiple of 4. The
// attributes follow (section 15), each a type-length-value whose value is padded with zero bytes
// to a multiple of 4; the length field does not count the padding:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         Type                  |            Length             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         Value (variable)                ....
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Rules the codec applies:
// - A message starts with two zero bits and the magic cookie; its length is a multiple of 4, lies
//   within the input and keeps the whole message within kMaxMessageSize.
// - An attribute running past the end of the message makes the message invalid.
// - Of duplicate attributes the first one wins (section 15); later ones are dropped.
// - MESSAGE-INTEGRITY (section 15.4) is the HMAC-SHA1 of the message up to (not including) that
//   attribute, with the length field set as if the message ended right after it. Attributes after
//   it are ignored, except FINGERPRINT.
// - FINGERPRINT (section 15.5) is the CRC-32 of the message up to it XOR 0x5354554e and must be
//   the last attribute; a mismatch makes the message invalid.
// - The integrity of a parsed message is checked over the bytes as they were received, never
//   over a re-encoding.
// - When serialized, MESSAGE-INTEGRITY and FINGERPRINT always come last (in that order) whatever
//   the order in which attributes were added, and both are computed then.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/stun/header.h"
#include "platform/stun/stun_attributes.h"

namespace vela::stun {

class MessageParser;
class Message;

namespace attrs {

/**
 * A fixed set of attributes encoded once and shared, read-only, by every message that carries it
 * (the same connection parameters in every answer, say): a message takes the whole set with one
 * small allocation instead of one or two per attribute, and writes the kept bytes as they are, in
 * the block's place among the message's attributes. Only attributes whose value does not depend
 * on the message header (no XOR-ed address) belong in a block; MESSAGE-INTEGRITY and FINGERPRINT
 * never do.
 *
 * To a reader the block's attributes are the message's own: getAttribute() finds them, and adding
 * or erasing one of their types first turns the block back into separate attributes.
 */
class AttributeBlock: public Attribute
{
public:
    /** Outside the 16-bit type space, so that no received attribute has it. */
    static constexpr int kType = 0x10000;

    struct Contents
    {
        std::vector<std::unique_ptr<Attribute>> attributes;
        QByteArray encoded; //< their TLVs, padded, as they go on the wire
    };

    /**
     * The attributes of `attributes` (its header and the rest are ignored) made into a block's
     * contents. Blocks, MESSAGE-INTEGRITY and FINGERPRINT are left out (a failed check).
     */
    static std::shared_ptr<const Contents> share(Message&& attributes);

    explicit AttributeBlock(std::shared_ptr<const Contents> contents);

    int getType() const override { return kType; }
    /** Appends the kept TLVs; the message writes them in place of a TLV of its own. */
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    const Attribute* find(int type) const;
    const std::vector<std::unique_ptr<Attribute>>& attributes() const { return m_contents->attributes; }

private:
    std::shared_ptr<const Contents> m_contents;
};

} // namespace attrs

/**
 * Largest message accepted, header included: 64 KiB (65536 bytes; the length field alone would
 * allow 65552). Bigger messages do not parse; a stream parser rejects them from their header,
 * before any of the value is buffered. Building a bigger message is a programming error (logged
 * as a failed check).
 */
constexpr std::size_t kMaxMessageSize = 64 * 1024;

class Message
{
public:
    Header header; //< class, method and transaction id

    Message() = default;
    explicit Message(Header header);

    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;

    /**
     * Adds an attribute. An attribute of the same type already in the message is replaced in
     * place, so a message holds at most one attribute of each type.
     */
    void addAttribute(std::unique_ptr<attrs::Attribute> attribute);

    /** Constructs an attribute in the message (see addAttribute) and returns it. */
    template<typename T, typename... Args>
    T* newAttribute(Args&&... args)
    {
        auto attribute = std::make_unique<T>(std::forward<Args>(args)...);
        T* result = attribute.get();
        addAttribute(std::move(attribute));
        return result;
    }

    void eraseAttribute(int type);

    /** The attribute of that type, or null. */
    const attrs::Attribute* getAttribute(int type) const;

    /** The attribute of that type if it is a T (or derives from it), or null. */
    template<typename T>
    const T* getAttribute(int type = T::kType) const
    {
        return dynamic_cast<const T*>(getAttribute(type));
    }

    bool hasAttribute(int type) const { return getAttribute(type) != nullptr; }
    /** The attributes, each of a block counted. */
    std::size_t attributeCount() const;
    /** The attributes in the order they were added or received (a block as one entry). */
    const std::vector<std::unique_ptr<attrs::Attribute>>& attributes() const { return m_attributes; }

    /** Back to a default header and no attributes. */
    void clear();

    /**
     * Adds USERNAME = `userName` and a MESSAGE-INTEGRITY keyed with `key` (short-term credential:
     * the key is used as the HMAC key as it is). The HMAC is computed when the message is
     * serialized, so attributes may still be added afterwards.
     */
    void insertIntegrity(const QByteArray& userName, const QByteArray& key);

    /** Adds a FINGERPRINT, computed when the message is serialized. */
    void insertFingerprint();

    /**
     * True only when the message has USERNAME equal to `userName` and a MESSAGE-INTEGRITY that
     * matches the HMAC-SHA1 keyed with `key`. A parsed message is checked over the bytes received;
     * the comparison takes the same time whatever bytes differ.
     */
    bool verifyIntegrity(const QByteArray& userName, const QByteArray& key) const;

    /**
     * Only the HMAC part of verifyIntegrity, whatever USERNAME holds (or for messages without
     * one, such as responses).
     */
    bool verifyIntegrityKey(const QByteArray& key) const;

    bool hasIntegrity() const { return hasAttribute(attrs::MessageIntegrity::kType); }
    bool hasFingerprint() const { return hasAttribute(attrs::Fingerprint::kType); }

    /** Types of comprehension-required attributes (below 0x8000) that the codec does not know. */
    std::vector<int> unknownComprehensionRequiredAttributes() const;

    /** The wire form. */
    QByteArray serialize() const;
    /** Writes the wire form into `out`, replacing its content (its capacity is reused). */
    void serialize(QByteArray* out) const;

    /** E.g. "request 0x56 (id 0a1b...), 5 attributes", for logs. */
    QString toString() const;

private:
    friend class MessageParser;
    friend class attrs::AttributeBlock;

    const attrs::Attribute* findAttribute(int type) const;
    /** Replaces the block that holds `type`, if one does, by separate copies of its attributes. */
    void expandBlockOf(int type);
    void dropReceivedBytes();

    /**
     * Appends the wire form to `out`. When `integrityOffset` is given, it receives the offset of
     * MESSAGE-INTEGRITY within the written bytes (or -1).
     */
    void encode(QByteArray* out, int* integrityOffset) const;

    std::vector<std::unique_ptr<attrs::Attribute>> m_attributes; //< owned, at most one per type
    QByteArray m_integrityKey; //< key for MESSAGE-INTEGRITY when this side computes it
    bool m_computeIntegrity = false; //< MESSAGE-INTEGRITY is computed on serialization
    /**
     * A parsed message with MESSAGE-INTEGRITY: the bytes received, from the header to the end of
     * the MESSAGE-INTEGRITY attribute. Dropped when the attributes change.
     */
    QByteArray m_receivedBytes;
    int m_receivedIntegrityOffset = -1; //< offset of MESSAGE-INTEGRITY in m_receivedBytes
};

} // namespace vela::stun
