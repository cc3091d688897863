#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A server asks to be told of clients that want to connect (`listen`). */
class ListenRequest: public StunRequestData
{
public:
    ListenRequest(QByteArray systemId, QByteArray serverId);
    static constexpr int kMethod = toInt(MethodType::listen);

    QByteArray systemId; //< cloud system of the server
    QByteArray serverId; //< the server's id within its system

    ListenRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ListenRequest& other) const;
    bool operator!=(const ListenRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
