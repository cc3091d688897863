#pragma once

#include "platform/socket/socket_address.h"
#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/**
 * The address value shared by MAPPED-ADDRESS and XOR-MAPPED-ADDRESS (RFC 5389, sections 15.1, 15.2):
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |0 0 0 0 0 0 0 0|    Family     |         (X-)Port              |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |                 (X-)Address (32 bits or 128 bits)             |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *
 * Family 0x01 is IPv4 (value of 8 bytes), 0x02 IPv6 (20 bytes). The XOR-ed form XORs the port with
 * the top 16 bits of the magic cookie and the address with the cookie followed by the transaction
 * id. An IPv4-mapped IPv6 address is written as IPv4; a host that is not an IP address is written
 * as 0.0.0.0 with its port.
 */
class AddressAttribute: public Attribute
{
public:
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    QString toString() const override;

    const SocketAddress& address() const { return m_address; }
    void setAddress(SocketAddress address) { m_address = std::move(address); }

protected:
    AddressAttribute(SocketAddress address, bool xored);

private:
    SocketAddress m_address; //< the address carried
    bool m_xored = false; //< XOR-MAPPED-ADDRESS encoding
};

} // namespace vela::stun::attrs
