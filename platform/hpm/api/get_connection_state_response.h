/*
 * Holds the one-value answer to a connection state query, with the enumeration that gives the
 * number its meaning.
 */
#pragma once

#include <cstdint>

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"

namespace vela::hpm::api {

/** The state of the asking server. */
class GetConnectionStateResponse: public StunResponseData
{
public:
    // These numbers are what is sent, so renumbering them would change the protocol. The fixed
    // underlying type lets the enumeration hold any 32-bit value that parsing casts to it.
    enum class State: std::int32_t
    {
        notListening = 0,
        listening = 1,
    };

    static constexpr int kMethod = toInt(MethodType::getConnectionState);

    State state = State::notListening; //< listening or not

    GetConnectionStateResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const GetConnectionStateResponse& other) const;
    bool operator!=(const GetConnectionStateResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
