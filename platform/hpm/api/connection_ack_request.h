#pragma once

#include <cstdint>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** A server acknowledges a connection request and reports its endpoints (`connectionAck`). */
class ConnectionAckRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::connectionAck);

    QByteArray connectSessionId; //< the session acknowledged
    ConnectionMethods connectionMethods = 0; //< ConnectionMethod bits the server offers
    std::vector<SocketAddress> tcpEndpointList; //< further TCP endpoints of the server
    std::vector<SocketAddress> udpEndpointList; //< the server's UDP endpoints
    std::int32_t peerInfo = 0; //< relayed to the client

    ConnectionAckRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ConnectionAckRequest& other) const;
    bool operator!=(const ConnectionAckRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
