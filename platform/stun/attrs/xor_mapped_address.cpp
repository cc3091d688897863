/*
 * Sets up the shared address attribute for the XORed form and lets clone() keep the type of the
 * copy.
 */
#include "platform/stun/attrs/xor_mapped_address.h"

namespace vela::stun::attrs {

XorMappedAddress::XorMappedAddress(SocketAddress address):
    AddressAttribute(std::move(address), /*xored*/ true)
{
}

std::unique_ptr<Attribute> XorMappedAddress::clone() const
{
    return std::make_unique<XorMappedAddress>(*this);
}

} // namespace vela::stun::attrs
