/*
 * Sets up the shared address attribute for the plain, non-XORed form and lets clone() keep the
 * type.
 */
#include "platform/stun/attrs/mapped_address.h"

namespace vela::stun::attrs {

MappedAddress::MappedAddress(SocketAddress address):
    AddressAttribute(std::move(address), /*xored*/ false)
{
}

std::unique_ptr<Attribute> MappedAddress::clone() const
{
    return std::make_unique<MappedAddress>(*this);
}

} // namespace vela::stun::attrs
