#pragma once

// The attributes of NAT behaviour discovery (RFC 5780, section 7).

#include <cstdint>

#include "platform/stun/attrs/address_attribute.h"

namespace vela::stun::attrs {

/** Attribute types of RFC 5780 (section 9.1). */
enum NatBehaviourAttributeType: int
{
    changeRequest = 0x0003, //< comprehension-required
    padding = 0x0026, //< comprehension-required
    responsePort = 0x0027, //< comprehension-required
    responseOrigin = 0x802B,
    otherAddress = 0x802C,
};

/**
 * CHANGE-REQUEST (RFC 5780, section 7.2): asks the server to answer from its other address
 * and/or port. A 32-bit value; bit 0x4 ("A") is change IP, bit 0x2 ("B") change port, every
 * other bit is zero on the wire and ignored when read.
 */
class ChangeRequest: public Attribute
{
public:
    static constexpr int kType = NatBehaviourAttributeType::changeRequest;
    static constexpr std::uint32_t kChangeIpFlag = 0x4;
    static constexpr std::uint32_t kChangePortFlag = 0x2;

    explicit ChangeRequest(bool changeIp = false, bool changePort = false);

    int getType() const override { return kType; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    /** Exactly 4 bytes. */
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    bool changeIp() const { return m_changeIp; }
    bool changePort() const { return m_changePort; }

private:
    bool m_changeIp = false;
    bool m_changePort = false;
};

/**
 * RESPONSE-ORIGIN (RFC 5780, section 7.3): the address and port the answer was sent from, in the
 * MAPPED-ADDRESS format.
 */
class ResponseOrigin: public AddressAttribute
{
public:
    static constexpr int kType = NatBehaviourAttributeType::responseOrigin;

    explicit ResponseOrigin(SocketAddress address = SocketAddress());

    int getType() const override { return kType; }
    std::unique_ptr<Attribute> clone() const override;
};

/**
 * OTHER-ADDRESS (RFC 5780, section 7.4): where the server would answer from if asked to change
 * both its address and its port, in the MAPPED-ADDRESS format.
 */
class OtherAddress: public AddressAttribute
{
public:
    static constexpr int kType = NatBehaviourAttributeType::otherAddress;

    explicit OtherAddress(SocketAddress address = SocketAddress());

    int getType() const override { return kType; }
    std::unique_ptr<Attribute> clone() const override;
};

} // namespace vela::stun::attrs
