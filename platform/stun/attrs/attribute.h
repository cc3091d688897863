#pragma once

#include <cstddef>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::stun { struct Header; }

namespace vela::stun::attrs {

/** Attribute types of RFC 5389 (section 18.2) that this codec knows. */
enum AttributeType: int
{
    mappedAddress = 0x0001,
    userName = 0x0006,
    messageIntegrity = 0x0008,
    errorCode = 0x0009,
    unknownAttributes = 0x000A,
    realm = 0x0014,
    nonce = 0x0015,
    xorMappedAddress = 0x0020,
    software = 0x8022,
    alternateServer = 0x8023,
    fingerprint = 0x8028,
};

/** Types 0x0000-0x7FFF must be understood by the receiver (RFC 5389, section 15). */
inline bool isComprehensionRequired(int type) { return type >= 0 && type < 0x8000; }

/**
 * Whether the codec understands a comprehension-required type. A request that carries any other
 * comprehension-required attribute is answered with 420 (Unknown Attribute).
 */
bool isKnownComprehensionRequired(int type);

/**
 * One type-length-value attribute. Subclasses know how to write and read their value; the TLV
 * head and the padding to 4 bytes are the codec's.
 */
class Attribute
{
public:
    virtual ~Attribute() = default;

    virtual int getType() const = 0;

    /**
     * Appends the value (without type, length or padding) to `out`. `header` gives the
     * transaction id that XOR-ed addresses need.
     */
    virtual void serializeValue(const Header& header, QByteArray* out) const = 0;

    /** Reads the value of `size` bytes at `data`; false when the value is malformed. */
    virtual bool parseValue(const Header& header, const char* data, std::size_t size) = 0;

    virtual std::unique_ptr<Attribute> clone() const = 0;

    /** Text for log lines, e.g. "0x8022(13 bytes)". */
    virtual QString toString() const;
};

} // namespace vela::stun::attrs
