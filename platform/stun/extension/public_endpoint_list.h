#pragma once

#include "platform/stun/extension/endpoint_list.h"
#include "platform/stun/extension/extension_attribute_type.h"

namespace vela::stun::extension::attrs {

/** Endpoints a server publishes (bind) or asks to have tested (ping). */
class PublicEndpointList: public EndpointList
{
public:
    static constexpr int kType = ExtensionAttributeType::publicEndpointList;

    explicit PublicEndpointList(const std::vector<SocketAddress>& endpoints = {}):
        EndpointList(kType, endpoints)
    {
    }

    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override
    {
        return std::make_unique<PublicEndpointList>(*this);
    }
};

} // namespace vela::stun::extension::attrs
