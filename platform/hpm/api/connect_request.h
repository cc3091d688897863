#pragma once

#include <cstdint>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** A client asks to be connected to a server (`connect`, over UDP). */
class ConnectRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::connect);
    /**
     * Longest connect session id accepted, in bytes: the session id column of the statistics
     * table holds 64 characters. A longer id fails the parse (badRequest, reason in errorText()).
     */
    static constexpr int kMaxConnectSessionIdSize = 64;

    QByteArray destinationHostName; //< full host name of the server, or a system id
    QByteArray originatingPeerId; //< the connecting client's id
    QByteArray connectSessionId; //< session id chosen by the client
    ConnectionMethods connectionMethods = 0; //< ConnectionMethod bits the client supports
    /** UDP endpoints the client reports for itself; port 0 stands for the request's source port. */
    std::vector<SocketAddress> udpEndpointList;
    bool ignoreSourceAddress = false; //< when false the request's source address is added to the UDP endpoints
    std::int32_t peerInfo = 0; //< relayed to the server unchanged

    ConnectRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ConnectRequest& other) const;
    bool operator!=(const ConnectRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
