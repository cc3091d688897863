#pragma once

#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/method_type.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"

namespace vela::tools {

/**
 * A server request as a server of a cloud system sends it: SystemId (0xE001) and ServerId (0xE002)
 * attributes, for bind the PublicEndpointList (0xE202) when endpoints are given, then USERNAME =
 * the system id and MESSAGE-INTEGRITY keyed with the system's authentication key.
 */
class SignedRequest
{
public:
    vela::hpm::api::MethodType method = vela::hpm::api::MethodType::listen; //< bind, listen or getConnectionState
    QByteArray systemId; //< the cloud system; also the USERNAME of the integrity
    QByteArray serverId; //< the server within its system
    QByteArray authKey; //< the system's key; empty: no MESSAGE-INTEGRITY
    std::vector<SocketAddress> endpoints; //< bind only: endpoints to register
    bool omitSystemId = false; //< leave SystemId out (to see the mediator refuse the request)

    /** The STUN request (class request, the method's code, a new transaction id). */
    vela::stun::Message toMessage() const;

    /** "bind", "listen" or "getConnectionState" (case-insensitive), or none. */
    static boost::optional<vela::hpm::api::MethodType> methodFromName(const QString& name);
    static QString methodName(vela::hpm::api::MethodType method);
};

} // namespace vela::tools
