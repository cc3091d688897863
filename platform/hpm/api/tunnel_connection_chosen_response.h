/*
 * Declares a response record that adds no fields to its base and only supplies the method number.
 */
#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"

namespace vela::hpm::api {

/** The server's acknowledgement of the chosen connection. No fields. */
class TunnelConnectionChosenResponse: public StunResponseData
{
public:
    // Must equal the request record's method, because BaseMediatorClient asserts that the two
    // match before sending.
    static constexpr int kMethod = toInt(MethodType::tunnelConnectionChosen);

    TunnelConnectionChosenResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const TunnelConnectionChosenResponse& other) const;
    bool operator!=(const TunnelConnectionChosenResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
