#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A connecting peer's hole-punching SYN over the UDP path to the server. No fields. */
class UdpHolePunchingSynRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::udpHolePunchingSyn);

    UdpHolePunchingSynRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const UdpHolePunchingSynRequest& other) const;
    bool operator!=(const UdpHolePunchingSynRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
