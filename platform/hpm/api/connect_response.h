#pragma once

#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/hpm/api/connection_parameters.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** The mediator's answer to `connect`: where and how to reach the server. */
class ConnectResponse: public StunResponseData
{
public:
    static constexpr int kMethod = toInt(MethodType::connect);

    std::vector<SocketAddress> tcpEndpointList; //< the server's TCP endpoints
    std::vector<SocketAddress> udpEndpointList; //< the server's UDP endpoints
    boost::optional<QByteArray> trafficRelayUrl; //< traffic relay, when one is configured
    QByteArray destinationHostFullName; //< full host name of the server reached
    ConnectionParameters params; //< connection parameters
    std::int32_t peerInfo = 0; //< the server's value from its acknowledgement

    ConnectResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ConnectResponse& other) const;
    bool operator!=(const ConnectResponse& other) const { return !(*this == other); }

private:
    bool parseParams(const vela::stun::Message& message, ConnectionParameters* out);
};

} // namespace vela::hpm::api
