#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"

namespace vela::hpm::api {

/** The server's answer to the SYN, naming the session it belongs to. */
class UdpHolePunchingSynResponse: public StunResponseData
{
public:
    static constexpr int kMethod = toInt(MethodType::udpHolePunchingSyn);

    QByteArray connectSessionId; //< the session of the server's side

    UdpHolePunchingSynResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const UdpHolePunchingSynResponse& other) const;
    bool operator!=(const UdpHolePunchingSynResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
