#pragma once

namespace vela::stun::extension::attrs {

/**
 * Vendor attribute types that the STUN layer itself knows (comprehension-optional range).
 * The mediator protocol records add their own types (platform/hpm/api/attribute_types.h).
 */
enum ExtensionAttributeType: int
{
    resultCode = 0xE000,
    systemId = 0xE001,
    serverId = 0xE002,
    publicEndpointList = 0xE202,
};

} // namespace vela::stun::extension::attrs
