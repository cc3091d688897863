#pragma once

#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** A client registers endpoints on which it accepts reverse connections (`clientBind`). */
class ClientBindRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::clientBind);

    QByteArray originatingPeerId; //< the client's id
    std::vector<SocketAddress> tcpReverseEndpoints; //< where servers may connect back; may be empty

    ClientBindRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ClientBindRequest& other) const;
    bool operator!=(const ClientBindRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
