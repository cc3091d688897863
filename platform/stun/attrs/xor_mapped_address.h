#pragma once

#include "platform/stun/attrs/address_attribute.h"

namespace vela::stun::attrs {

/** XOR-MAPPED-ADDRESS (RFC 5389, section 15.2): the reflexive address of the requester. */
class XorMappedAddress: public AddressAttribute
{
public:
    static constexpr int kType = AttributeType::xorMappedAddress;

    explicit XorMappedAddress(SocketAddress address = SocketAddress());

    int getType() const override { return kType; }
    std::unique_ptr<Attribute> clone() const override;
};

} // namespace vela::stun::attrs
