#pragma once

#include <cstring>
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

    /** The name clients use for the server: serverId "." systemId (allocated to its exact size). */
    QByteArray hostName() const
    {
        QByteArray name(serverId.size() + 1 + systemId.size(), Qt::Uninitialized);
        char* data = name.data();
        if (!serverId.isEmpty())
            std::memcpy(data, serverId.constData(), static_cast<std::size_t>(serverId.size()));
        data[serverId.size()] = '.';
        if (!systemId.isEmpty())
        {
            std::memcpy(data + serverId.size() + 1, systemId.constData(),
                static_cast<std::size_t>(systemId.size()));
        }
        return name;
    }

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

/** Identity given as two byte ranges of another buffer (not owned), for look-ups without copies. */
struct MediaserverDataView
{
    const char* systemId = nullptr;
    int systemIdSize = 0;
    const char* serverId = nullptr;
    int serverIdSize = 0;
};

/** Three-way comparison of byte ranges as QByteArray orders them: unsigned bytes, a proper prefix first. */
inline int compareBytes(const char* one, int oneSize, const char* other, int otherSize)
{
    const int common = oneSize < otherSize ? oneSize : otherSize;
    if (common > 0)
    {
        if (const int order = std::memcmp(one, other, static_cast<std::size_t>(common)))
            return order;
    }
    return oneSize == otherSize ? 0 : (oneSize < otherSize ? -1 : 1);
}

/** -1, 0 or 1 as `key` orders before, with or after `view`. */
inline int compare(const MediaserverData& key, const MediaserverDataView& view)
{
    if (const int order = compareBytes(
        key.systemId.constData(), key.systemId.size(), view.systemId, view.systemIdSize))
    {
        return order;
    }
    return compareBytes(key.serverId.constData(), key.serverId.size(), view.serverId, view.serverIdSize);
}

} // namespace vela::hpm
