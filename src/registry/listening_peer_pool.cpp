#include "listening_peer_pool.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {


namespace {

static_assert((ListeningPeerPool::kShardCount & (ListeningPeerPool::kShardCount - 1)) == 0,
    "the shard count is a power of two");

/** Whether two references name the same connection object, alive or not. */
bool isSameConnection(
    const std::weak_ptr<vela::stun::AbstractServerConnection>& one,
    const std::weak_ptr<vela::stun::AbstractServerConnection>& other)
{
    // Compares ownership, not pointers, so it also works after the object has died. Comparing
    // lock() results would make any two dead connections look equal, both being null.
    return !one.owner_before(other) && !other.owner_before(one);
}

/** The name's parts as an identity: "server.system" or a bare "system" (empty server id). */
bool splitHostName(const QByteArray& hostName, MediaserverDataView* view, bool* bare)
{
    const char* data = hostName.constData();
    const int size = hostName.size();
    const int dot = hostName.indexOf('.');
    if (dot < 0)
    {
        *view = MediaserverDataView{data, size, data, 0};
        *bare = true;
        return true;
    }
    // Exactly two parts, either of which may be empty.
    if (hostName.indexOf('.', dot + 1) >= 0)
        return false;
    *view = MediaserverDataView{data + dot + 1, size - dot - 1, data, dot};
    *bare = false;
    return true;
}

} // namespace

//-------------------------------------------------------------------------------------------------
// Ordering.

bool ListeningPeerPool::KeyLess::operator()(const MediaserverData& one, const MediaserverDataView& other) const
{
    return compare(one, other) < 0;
}

bool ListeningPeerPool::KeyLess::operator()(const MediaserverDataView& one, const MediaserverData& other) const
{
    return compare(other, one) > 0;
}

//-------------------------------------------------------------------------------------------------
// Lockers.

ListeningPeerPool::ConstDataLocker::ConstDataLocker(
    std::shared_lock<KwReadWriteMutex> locker, PeerMap::const_iterator position):
    m_sharedLocker(std::move(locker)),
    m_position(position)
{
}

ListeningPeerPool::ConstDataLocker::ConstDataLocker(
    std::unique_lock<KwReadWriteMutex> locker, PeerMap::const_iterator position):
    m_exclusiveLocker(std::move(locker)),
    m_position(position)
{
}

ListeningPeerPool::DataLocker::DataLocker(std::unique_lock<KwReadWriteMutex> locker, PeerMap::iterator position):
    ConstDataLocker(std::move(locker), PeerMap::const_iterator(position)),
    m_mutablePosition(position)
{
}

//-------------------------------------------------------------------------------------------------
// Shards.

std::size_t ListeningPeerPool::shardIndex(const char* systemId, std::size_t size)
{
    // FNV-1a: stable across runs and processes, cheap for ids of a few dozen bytes.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i)
    {
        hash ^= static_cast<unsigned char>(systemId[i]);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 32)) & (kShardCount - 1);
}

ListeningPeerPool::Shard& ListeningPeerPool::shardOf(const QByteArray& systemId)
{
    return m_shards[shardIndex(systemId.constData(), static_cast<std::size_t>(systemId.size()))];
}

const ListeningPeerPool::Shard& ListeningPeerPool::shardOf(const QByteArray& systemId) const
{
    return m_shards[shardIndex(systemId.constData(), static_cast<std::size_t>(systemId.size()))];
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
    Shard& shard = shardOf(key.systemId);
    std::unique_lock<KwReadWriteMutex> locker(shard.mutex);

    if (isNewRegistration)
        *isNewRegistration = false;
    auto it = shard.peers.lower_bound(key);
    if (it == shard.peers.end() || it->first != key)
    {
        // The servers of a system share the bytes of its id: the entry takes them from a
        // neighbour of the same system (entries are ordered by system id first).
        MediaserverData storedKey = key;
        if (it != shard.peers.end() && it->first.systemId == key.systemId)
            storedKey.systemId = it->first.systemId;
        else if (it != shard.peers.begin() && std::prev(it)->first.systemId == key.systemId)
            storedKey.systemId = std::prev(it)->first.systemId;
        ListeningPeerData data;
        data.hostName = key.hostName();
        it = shard.peers.emplace_hint(it, std::move(storedKey), std::move(data));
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
        // It keeps the entry's own key (bytes shared with the entry), not the request's.
        std::weak_ptr<vela::stun::AbstractServerConnection> weakConnection = connection;
        connection->addOnConnectionCloseHandler(
            [this, key = it->first, weakConnection, source = connection->getSourceAddress()]()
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
    Shard& shard = shardOf(key.systemId);
    std::unique_lock<KwReadWriteMutex> locker(shard.mutex);

    const auto it = shard.peers.find(key);
    if (it == shard.peers.end())
        return;

    // The server may have registered again on another connection since; that one removes it.
    if (!isSameConnection(it->second.peerConnection, connection))
        return;

    const std::vector<SocketAddress> endpoints = std::move(it->second.endpoints);
    shard.peers.erase(it);
    locker.unlock();

    VELA_DEBUG(this, "Peer %1 has disconnected", key.hostName());
    VELA_LOG_LIMITED(registrationLogKind(), vela::utils::log::Level::info, this,
        "Server unregistration: server %1, system %2, connection from %3 closed, endpoints %4",
        vela::utils::log::printable(key.serverId), vela::utils::log::printable(key.systemId),
        source, utils::containerString(endpoints));
    if (m_removalHandler)
        m_removalHandler(key);
}

boost::optional<ListeningPeerPool::ConstDataLocker> ListeningPeerPool::findAndLockPeerData(
    const MediaserverData& key) const
{
    const Shard& shard = shardOf(key.systemId);
    std::shared_lock<KwReadWriteMutex> locker(shard.mutex);
    const auto it = shard.peers.find(key);
    if (it == shard.peers.end())
        return boost::none;
    return ConstDataLocker(std::move(locker), it);
}

boost::optional<ListeningPeerPool::ConstDataLocker> ListeningPeerPool::findAndLockPeerDataByHostName(
    const QByteArray& hostName) const
{
    // Parsed before the lock, and looked up by views of the name: nothing is copied.
    MediaserverDataView view;
    bool bare = false;
    if (!splitHostName(hostName, &view, &bare))
        return boost::none;

    const Shard& shard = m_shards[shardIndex(view.systemId, static_cast<std::size_t>(view.systemIdSize))];
    std::shared_lock<KwReadWriteMutex> locker(shard.mutex);
    if (!bare)
    {
        const auto it = shard.peers.find(view);
        if (it != shard.peers.end())
            return ConstDataLocker(std::move(locker), it);
    }
    else
    {
        // The system's smallest server id: the first entry at or after (system, "").
        const auto it = shard.peers.lower_bound(view);
        if (it != shard.peers.end()
            && compareBytes(it->first.systemId.constData(), it->first.systemId.size(),
                view.systemId, view.systemIdSize) == 0)
        {
            return ConstDataLocker(std::move(locker), it);
        }
    }
    return boost::none;
}

std::vector<MediaserverData> ListeningPeerPool::findPeersBySystemId(const QByteArray& systemId) const
{
    const Shard& shard = shardOf(systemId);
    std::shared_lock<KwReadWriteMutex> locker(shard.mutex);

    std::vector<MediaserverData> keys;
    for (auto it = shard.peers.lower_bound(MediaserverData(systemId, QByteArray()));
        it != shard.peers.end() && it->first.systemId == systemId;
        ++it)
    {
        keys.push_back(it->first);
    }
    return keys;
}

std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> ListeningPeerPool::getAllConnections() const
{
    using Entry = std::pair<MediaserverData, std::weak_ptr<vela::stun::AbstractServerConnection>>;
    std::vector<Entry> entries;
    for (const Shard& shard: m_shards)
    {
        std::shared_lock<KwReadWriteMutex> locker(shard.mutex);
        entries.reserve(entries.size() + shard.peers.size());
        for (const auto& [key, value]: shard.peers)
            entries.emplace_back(key, value.peerConnection);
    }
    std::sort(entries.begin(), entries.end(),
        [](const Entry& one, const Entry& other) { return one.first < other.first; });

    std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> connections;
    connections.reserve(entries.size());
    for (auto& entry: entries)
        connections.push_back(std::move(entry.second));
    return connections;
}

data::ListeningPeers ListeningPeerPool::getListeningPeers() const
{
    /** What the report needs of one entry, copied under the shard's lock. */
    struct Copy
    {
        MediaserverData key;
        std::weak_ptr<vela::stun::AbstractServerConnection> connection;
        std::vector<SocketAddress> endpoints;
    };

    const auto addTo =
        [](data::ListeningPeers* result, Copy& copy)
        {
            data::ListeningPeer peer;
            if (const auto connection = copy.connection.lock())
                peer.connectionEndpoint = connection->getSourceAddress().toString();
            peer.directTcpEndpoints.reserve(copy.endpoints.size());
            for (const auto& endpoint: copy.endpoints)
                peer.directTcpEndpoints.push_back(endpoint.toString());
            result->systems[data::idToText(copy.key.systemId)].emplace(
                data::idToText(copy.key.serverId), std::move(peer));
        };
    const auto hasNul =
        [](const MediaserverData& key)
        {
            return key.systemId.indexOf('\0') >= 0 || key.serverId.indexOf('\0') >= 0;
        };

    // The first entry in key order wins when two ids give the same text (ids are texts up to the
    // first NUL byte). An entry whose ids hold no NUL is the smallest key of all those that give
    // its texts, so it goes in at once, shard by shard; the others wait, and go in key order.
    data::ListeningPeers result;
    std::vector<Copy> copies;
    std::vector<Copy> withNul;
    for (const Shard& shard: m_shards)
    {
        copies.clear();
        {
            std::shared_lock<KwReadWriteMutex> locker(shard.mutex);
            copies.reserve(shard.peers.size());
            for (const auto& [key, value]: shard.peers)
                copies.push_back(Copy{key, value.peerConnection, value.endpoints});
        }
        for (auto& copy: copies)
        {
            if (hasNul(copy.key))
                withNul.push_back(std::move(copy));
            else
                addTo(&result, copy);
        }
    }

    std::sort(withNul.begin(), withNul.end(),
        [](const Copy& one, const Copy& other) { return one.key < other.key; });
    for (auto& copy: withNul)
        addTo(&result, copy);
    return result;
}

ListeningPeerPool::ServerCounts ListeningPeerPool::serverCounts() const
{
    ServerCounts counts;
    for (const Shard& shard: m_shards)
    {
        std::shared_lock<KwReadWriteMutex> locker(shard.mutex);
        counts.registered += shard.peers.size();
        for (const auto& [key, peer]: shard.peers)
        {
            if (peer.isListening)
                ++counts.listening;
        }
    }
    return counts;
}

} // namespace vela::hpm
