#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A client asks how to reach one server (`resolvePeer`). */
class ResolvePeerRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::resolvePeer);

    QByteArray hostName; //< full host name or system id

    ResolvePeerRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ResolvePeerRequest& other) const;
    bool operator!=(const ResolvePeerRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
