/*
 * Writes and reads the two ids that identify a listening server.
 */
#include "platform/hpm/api/listen_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

// Inside each initializer's parentheses the name means the parameter, not the member, so the
// arguments are moved into the fields.
ListenRequest::ListenRequest(QByteArray systemId, QByteArray serverId):
    StunRequestData(kMethod),
    systemId(std::move(systemId)),
    serverId(std::move(serverId))
{
}

void ListenRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, systemIdAttribute, systemId);
    writeString(message, serverIdAttribute, serverId);
}

bool ListenRequest::parseAttributes(const vela::stun::Message& message)
{
    ListenRequest parsed;
    // Both ids are required. If the second fails after the first was read, the temporary is
    // dropped and this object keeps its old pair.
    if (!readString(message, systemIdAttribute, &parsed.systemId)
        || !readString(message, serverIdAttribute, &parsed.serverId))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ListenRequest::operator==(const ListenRequest& other) const
{
    return systemId == other.systemId
        && serverId == other.serverId;
}

} // namespace vela::hpm::api
