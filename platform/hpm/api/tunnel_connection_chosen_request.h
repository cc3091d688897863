#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** The connecting peer tells the server which connection it keeps for the tunnel. No fields. */
class TunnelConnectionChosenRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::tunnelConnectionChosen);

    TunnelConnectionChosenRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const TunnelConnectionChosenRequest& other) const;
    bool operator!=(const TunnelConnectionChosenRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
