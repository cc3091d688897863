#pragma once

#include <cstdint>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_parameters.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_indication_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** The mediator tells a server that a client wants to connect (`connectionRequested` indication). */
class ConnectionRequestedEvent: public StunIndicationData
{
public:
    static constexpr int kMethod = toInt(MethodType::connectionRequested);

    QByteArray connectSessionId; //< the client's session; empty for a bound client
    QByteArray originatingPeerId; //< the client's id
    std::vector<SocketAddress> udpEndpointList; //< the client's UDP endpoints
    std::vector<SocketAddress> tcpReverseEndpointList; //< the client's TCP reverse endpoints
    ConnectionMethods connectionMethods = 0; //< ConnectionMethod bits to use
    ConnectionParameters params; //< connection parameters
    std::int32_t peerInfo = 0; //< the client's value from its connect request
    bool isClientBindIndication = false; //< sent for a bound client, not for a connect session

    ConnectionRequestedEvent(): StunIndicationData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ConnectionRequestedEvent& other) const;
    bool operator!=(const ConnectionRequestedEvent& other) const { return !(*this == other); }

private:
    bool parseParams(const vela::stun::Message& message, ConnectionParameters* out);
};

} // namespace vela::hpm::api
