/*
 * Declares the clientBind answer, whose one payload field is optional and travels through
 * serializeAttributes and parseAttributes.
 */
#pragma once

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"
#include "platform/socket/keep_alive_options.h"

namespace vela::hpm::api {

/** The mediator's answer to `clientBind`. */
class ClientBindResponse: public StunResponseData
{
public:
    // The same method number as ClientBindRequest::kMethod, so request and answer belong to one
    // STUN method.
    static constexpr int kMethod = toInt(MethodType::clientBind);

    // Unset and set-to-default-values are different states and compare unequal.
    boost::optional<KeepAliveOptions> keepAliveOptions; //< TCP keep-alive the client should use

    ClientBindResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ClientBindResponse& other) const;
    bool operator!=(const ClientBindResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
