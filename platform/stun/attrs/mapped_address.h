#pragma once

#include "platform/stun/attrs/address_attribute.h"

namespace vela::stun::attrs {

/** MAPPED-ADDRESS (RFC 5389, section 15.1), kept for RFC 3489 peers. */
class MappedAddress: public AddressAttribute
{
public:
    static constexpr int kType = AttributeType::mappedAddress;

    explicit MappedAddress(SocketAddress address = SocketAddress());

    int getType() const override { return kType; }
    std::unique_ptr<Attribute> clone() const override;
};

} // namespace vela::stun::attrs
