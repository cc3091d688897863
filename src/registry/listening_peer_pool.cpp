#include "listening_peer_pool.h"

#include <utility>

#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {


namespace {

/** Whether two references name the same connection object, alive or not. */
bool isSameConnection(
    const std::weak_ptr<vela::stun::AbstractServerConnection>& one,
    const std::weak_ptr<vela::stun::AbstractServerConnection>& other)
{
    return !one.owner_before(other) && !other.owner_before(one);
}

} // namespace

//-------------------------------------------------------------------------------------------------
// Lockers.

ListeningPeerPool::ConstDataLocker::ConstDataLocker(KwMutexLocker locker, PeerMap::const_iterator position):
    m_locker(std::move(locker)),
    m_position(position)
{
}

ListeningPeerPool::ConstDataLocker::ConstDataLocker(ConstDataLocker&& other) noexcept:
    m_locker(std::move(other.m_locker)),
    m_position(other.m_position)
{
}

ListeningPeerPool::ConstDataLocker& ListeningPeerPool::ConstDataLocker::operator=(ConstDataLocker&& other) noexcept
{
    if (this != &other)
    {
        // Moving a unique_lock in releases the lock held before.
        m_locker = std::move(other.m_locker);
        m_position = other.m_position;
    }
    return *this;
}

ListeningPeerPool::DataLocker::DataLocker(KwMutexLocker locker, PeerMap::iterator position):
    ConstDataLocker(std::move(locker), position),
    m_mutablePosition(position)
{
}

ListeningPeerPool::DataLocker::DataLocker(DataLocker&& other) noexcept:
    ConstDataLocker(std::move(other)),
    m_mutablePosition(other.m_mutablePosition)
{
}

ListeningPeerPool::DataLocker& ListeningPeerPool::DataLocker::operator=(DataLocker&& other) noexcept
{
    if (this != &other)
    {
        ConstDataLocker::operator=(std::move(other));
        m_mutablePosition = other.m_mutablePosition;
    }
    return *this;
}

//-------------------------------------------------------------------------------------------------
// ListeningPeerPool.

vela::utils::log::RateLimitedKind& ListeningPeerPool::registrationLogKind()
{
    static vela::utils::log::RateLimitedKind kind("server registrations");
    return kind;
}

ListeningPeerPool::DataLocker ListeningPeerPool::insertAndLockPeerData(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const MediaserverData& key,
    bool* isNewRegistration)
{
    KwMutexLocker locker(&m_mutex);

    if (isNewRegistration)
        *isNewRegistration = false;
    auto it = m_peers.find(key);
    if (it == m_peers.end())
    {
        ListeningPeerData data;
        data.hostName = key.hostName();
        it = m_peers.emplace(key, std::move(data)).first;
    }

    const auto currentConnection = it->second.peerConnection.lock();
    if (connection && currentConnection != connection)
    {
        if (currentConnection)
        {
            VELA_INFO(this, "Peer %1 registered from %2 while its connection from %3 is still open; "
                "the new connection replaces it",
                key.hostName(), connection->getSourceAddress(), currentConnection->getSourceAddress());
        }
        it->second.peerConnection = connection;
        if (isNewRegistration)
            *isNewRegistration = true;
        // The handler refers to the connection weakly: a strong reference stored in the
        // connection's own handler list would keep the connection alive by itself.
        // Requests are served on the connection's own I/O thread while it is open, so the
        // platform only records the handler here; it never runs it inside this call.
        std::weak_ptr<vela::stun::AbstractServerConnection> weakConnection = connection;
        connection->addOnConnectionCloseHandler(
            [this, key, weakConnection, source = connection->getSourceAddress()]()
            {
                onConnectionClosed(key, weakConnection, source);
            });
    }

    return DataLocker(std::move(locker), it);
}

void ListeningPeerPool::onConnectionClosed(
    const MediaserverData& key,
    const std::weak_ptr<vela::stun::AbstractServerConnection>& connection,
    const SocketAddress& source)
{
    KwMutexLocker locker(&m_mutex);

    const auto it = m_peers.find(key);
    if (it == m_peers.end())
        return;

    // The server may have registered again on another connection since; that one removes it.
    if (!isSameConnection(it->second.peerConnection, connection))
        return;

    const std::vector<SocketAddress> endpoints = std::move(it->second.endpoints);
    m_peers.erase(it);
    locker.unlock();

    VELA_DEBUG(this, "Peer %1 has disconnected", key.hostName());
    VELA_LOG_LIMITED(registrationLogKind(), vela::utils::log::Level::info, this,
        "Server unregistration: server %1, system %2, connection from %3 closed, endpoints %4",
        vela::utils::log::printable(key.serverId), vela::utils::log::printable(key.systemId),
        source, utils::containerString(endpoints));
}

boost::optional<ListeningPeerPool::ConstDataLocker> ListeningPeerPool::findAndLockPeerData(
    const MediaserverData& key) const
{
    KwMutexLocker locker(&m_mutex);
    const auto it = m_peers.find(key);
    if (it == m_peers.end())
        return boost::none;
    return ConstDataLocker(std::move(locker), it);
}

boost::optional<ListeningPeerPool::ConstDataLocker> ListeningPeerPool::findAndLockPeerDataByHostName(
    const QByteArray& hostName) const
{
    KwMutexLocker locker(&m_mutex);

    // QByteArray::split gives one empty part for an empty name and keeps empty parts.
    const QList<QByteArray> parts = hostName.split('.');
    if (parts.size() == 2)
    {
        const auto it = m_peers.find(MediaserverData(parts[1], parts[0]));
        if (it != m_peers.end())
            return ConstDataLocker(std::move(locker), it);
    }
    else if (parts.size() == 1)
    {
        const auto it = m_peers.lower_bound(MediaserverData(parts[0], QByteArray()));
        if (it != m_peers.end() && it->first.systemId == parts[0])
            return ConstDataLocker(std::move(locker), it);
    }
    return boost::none;
}

std::vector<MediaserverData> ListeningPeerPool::findPeersBySystemId(const QByteArray& systemId) const
{
    KwMutexLocker locker(&m_mutex);

    std::vector<MediaserverData> keys;
    for (auto it = m_peers.lower_bound(MediaserverData(systemId, QByteArray()));
        it != m_peers.end() && it->first.systemId == systemId;
        ++it)
    {
        keys.push_back(it->first);
    }
    return keys;
}

std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> ListeningPeerPool::getAllConnections() const
{
    KwMutexLocker locker(&m_mutex);

    std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> connections;
    connections.reserve(m_peers.size());
    for (const auto& entry: m_peers)
        connections.push_back(entry.second.peerConnection);
    return connections;
}

data::ListeningPeers ListeningPeerPool::getListeningPeers() const
{
    KwMutexLocker locker(&m_mutex);

    data::ListeningPeers result;
    for (const auto& [key, value]: m_peers)
    {
        data::ListeningPeer peer;
        if (const auto connection = value.peerConnection.lock())
            peer.connectionEndpoint = connection->getSourceAddress().toString();
        peer.directTcpEndpoints.reserve(static_cast<int>(value.endpoints.size()));
        for (const auto& endpoint: value.endpoints)
            peer.directTcpEndpoints.push_back(endpoint.toString());

        // The first entry in map order wins when two ids give the same text.
        result.systems[data::idToText(key.systemId)].emplace(data::idToText(key.serverId), std::move(peer));
    }
    return result;
}

ListeningPeerPool::ServerCounts ListeningPeerPool::serverCounts() const
{
    ServerCounts counts;
    KwMutexLocker locker(&m_mutex);
    counts.registered = m_peers.size();
    for (const auto& [key, peer]: m_peers)
    {
        if (peer.isListening)
            ++counts.listening;
    }
    return counts;
}

} // namespace vela::hpm
