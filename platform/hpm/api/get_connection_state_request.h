/*
 * Declares a request whose meaning lies entirely in its method number, with the same serialize,
 * parse and compare interface as requests that carry data.
 */
#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A server asks whether the mediator has it listening (`getConnectionState`). No fields. */
class GetConnectionStateRequest: public StunRequestData
{
public:
    // The response class uses the same number, so the two differ by their base class and not by
    // method.
    static constexpr int kMethod = toInt(MethodType::getConnectionState);

    GetConnectionStateRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const GetConnectionStateRequest& other) const;
    bool operator!=(const GetConnectionStateRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
