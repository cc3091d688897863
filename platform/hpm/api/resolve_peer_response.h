#pragma once

#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"
#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** Endpoints and connection methods of the server resolved. */
class ResolvePeerResponse: public StunResponseData
{
public:
    static constexpr int kMethod = toInt(MethodType::resolvePeer);

    std::vector<SocketAddress> endpoints; //< endpoints the server registered
    ConnectionMethods connectionMethods = 0; //< ConnectionMethod bits the server accepts

    ResolvePeerResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ResolvePeerResponse& other) const;
    bool operator!=(const ResolvePeerResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
