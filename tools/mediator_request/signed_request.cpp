/*
 * Turns the request's fields into a STUN message and maps method names to codes and back. The
 * attributes go in first and the integrity last, since in STUN MESSAGE-INTEGRITY covers only what
 * precedes it.
 */
#include "tools/mediator_request/signed_request.h"

#include "platform/hpm/api/listen_request.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"

namespace vela::tools {

using vela::hpm::api::MethodType;

vela::stun::Message SignedRequest::toMessage() const
{
    vela::stun::Message message(
        vela::stun::Header(vela::stun::MessageClass::request, vela::hpm::api::toInt(method)));
    // Leaving the attribute out does not change the signature's user name: insertIntegrity below
    // still gets systemId.
    if (!omitSystemId)
        message.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
    message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    if (method == MethodType::bind && !endpoints.empty())
        message.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(endpoints);
    if (!authKey.isEmpty())
        message.insertIntegrity(systemId, authKey);
    return message;
}

// Compares against methodName(), so the spelling lives in one place; a new method needs an entry
// in this list and a case there. An empty name matches nothing and gives none.
boost::optional<MethodType> SignedRequest::methodFromName(const QString& name)
{
    for (const auto method: {MethodType::bind, MethodType::listen, MethodType::getConnectionState})
    {
        if (name.compare(methodName(method), Qt::CaseInsensitive) == 0)
            return method;
    }
    return boost::none;
}

QString SignedRequest::methodName(MethodType method)
{
    switch (method)
    {
        case MethodType::bind: return QStringLiteral("bind");
        case MethodType::listen: return QStringLiteral("listen");
        case MethodType::getConnectionState: return QStringLiteral("getConnectionState");
        default: return QStringLiteral("0x%1").arg(vela::hpm::api::toInt(method), 0, 16);
    }
}

} // namespace vela::tools
