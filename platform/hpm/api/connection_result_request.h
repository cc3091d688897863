/*
 * Pairs a connect session with the outcome of its attempt, and fixes the request's method number
 * at construction through the base class.
 */
#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A client reports how its connection attempt ended (`connectionResult`). */
class ConnectionResultRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::connectionResult);

    QByteArray connectSessionId; //< the session reported on
    // Starts as success, so a sender reporting a failure must set it. Parsing likewise falls back
    // to 0, which is `ok`.
    NatTraversalResultCode resultCode = NatTraversalResultCode::ok; //< the outcome

    ConnectionResultRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ConnectionResultRequest& other) const;
    bool operator!=(const ConnectionResultRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
