#pragma once

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/hpm/api/cloud_connect_options.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"
#include "platform/socket/keep_alive_options.h"

namespace vela::hpm::api {

/** The mediator's answer to `listen`. */
class ListenResponse: public StunResponseData
{
public:
    static constexpr int kMethod = toInt(MethodType::listen);

    boost::optional<KeepAliveOptions> keepAliveOptions; //< TCP keep-alive the server should use; none = no keep-alive
    CloudConnectOptions cloudConnectOptions; //< options for the server
    boost::optional<QByteArray> trafficRelayUrl; //< traffic relay to use, when one is configured

    ListenResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ListenResponse& other) const;
    bool operator!=(const ListenResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
