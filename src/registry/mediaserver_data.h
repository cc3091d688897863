#pragma once

#include <utility>

#include <QtCore/QByteArray>

namespace vela::hpm {

/** Identity of a listening server: its cloud system and its id within it. */
class MediaserverData
{
public:
    QByteArray systemId; //< value of the STUN attribute SystemId
    QByteArray serverId; //< value of the STUN attribute ServerId

    MediaserverData() = default;
    MediaserverData(QByteArray systemId, QByteArray serverId):
        systemId(std::move(systemId)),
        serverId(std::move(serverId))
    {
    }

    /** The name clients use for the server: serverId "." systemId. */
    QByteArray hostName() const { return serverId + '.' + systemId; }

    // QByteArray compares as unsigned bytes, a proper prefix first.
    bool operator<(const MediaserverData& other) const
    {
        if (systemId != other.systemId)
            return systemId < other.systemId;
        return serverId < other.serverId;
    }
    bool operator==(const MediaserverData& other) const
    {
        return systemId == other.systemId && serverId == other.serverId;
    }
    bool operator!=(const MediaserverData& other) const { return !(*this == other); }
};

} // namespace vela::hpm
