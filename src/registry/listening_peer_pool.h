#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/stun/abstract_server_connection.h"
#include "platform/utils/log/rate_limited_log.h"
#include "platform/utils/mutex.h"
#include "src/registry/listening_peer.h"
#include "src/registry/listening_peer_data.h"
#include "src/registry/mediaserver_data.h"

namespace vela::hpm {

/**
 * Registry of the servers registered over STUN, keyed by their identity. Thread-safe and
 * read-mostly: the entries are split into kShardCount shards by system id (every server of a
 * system is in the same shard), each shard behind its own read-write lock. Look-ups take their
 * shard's lock shared, so readers never wait for one another; registration and removal take it
 * exclusively, and wait only for the readers of that one shard. An entry removes itself when the
 * connection it refers to closes.
 *
 * Lock contract: a thread holds at most one shard's lock at a time (every operation locks one
 * shard, or one after another). A thread that holds a locker must call no other operation of the
 * pool until the locker is gone.
 */
class ListeningPeerPool
{
    /** Orders entries as MediaserverData does; also finds them by a name's parts, without copies. */
    struct KeyLess
    {
        using is_transparent = void;
        bool operator()(const MediaserverData& one, const MediaserverData& other) const { return one < other; }
        bool operator()(const MediaserverData& one, const MediaserverDataView& other) const;
        bool operator()(const MediaserverDataView& one, const MediaserverData& other) const;
    };
    using PeerMap = std::map<MediaserverData, ListeningPeerData, KeyLess>;

public:
    /** Shards of the pool; a power of two. */
    static constexpr std::size_t kShardCount = 64;

    /** Read access to one entry while holding its shard's lock (shared). Move-only. */
    class ConstDataLocker
    {
    public:
        ConstDataLocker(ConstDataLocker&& other) noexcept = default;
        ConstDataLocker& operator=(ConstDataLocker&& other) noexcept = default;
        ConstDataLocker(const ConstDataLocker&) = delete;
        ConstDataLocker& operator=(const ConstDataLocker&) = delete;
        virtual ~ConstDataLocker() = default;

        const MediaserverData& key() const { return m_position->first; }
        const ListeningPeerData& value() const { return m_position->second; }

    protected:
        friend class ListeningPeerPool;
        ConstDataLocker(std::shared_lock<KwReadWriteMutex> locker, PeerMap::const_iterator position);
        ConstDataLocker(std::unique_lock<KwReadWriteMutex> locker, PeerMap::const_iterator position);

        // Exactly one of the two holds the shard's lock while the locker lives.
        std::shared_lock<KwReadWriteMutex> m_sharedLocker;
        std::unique_lock<KwReadWriteMutex> m_exclusiveLocker;
        PeerMap::const_iterator m_position; //< the entry
    };

    /** Write access to one entry while holding its shard's lock (exclusive). Move-only. */
    class DataLocker: public ConstDataLocker
    {
    public:
        DataLocker(DataLocker&& other) noexcept = default;
        DataLocker& operator=(DataLocker&& other) noexcept = default;

        ListeningPeerData& value() { return m_mutablePosition->second; }
        const ListeningPeerData& value() const { return m_mutablePosition->second; }

    private:
        friend class ListeningPeerPool;
        DataLocker(std::unique_lock<KwReadWriteMutex> locker, PeerMap::iterator position);

        PeerMap::iterator m_mutablePosition; //< the same entry, writable
    };

    ListeningPeerPool() = default;
    ListeningPeerPool(const ListeningPeerPool&) = delete;
    ListeningPeerPool& operator=(const ListeningPeerPool&) = delete;

    /**
     * Creates the entry if absent, attaches `connection` to it and returns it locked. The newest
     * connection replaces the stored one; replacing one that is still open is logged (info).
     * `isNewRegistration` (optional) tells whether the entry was created or taken over by
     * `connection` in this call, as opposed to an entry that was already on it.
     *
     * When the entry's connection closes, the entry is removed and "Server unregistration: server %1,
     * system %2, connection from %3 closed, endpoints %4" is logged (info, rate-limited).
     */
    /** The rate limit shared by the registration and unregistration lines (info). */
    static vela::utils::log::RateLimitedKind& registrationLogKind();

    /**
     * Called, with no lock of the pool held, for every entry that its connection's close removed.
     * Set once before any registration; it must outlive the pool's connections.
     */
    using RemovalHandler = std::function<void(const MediaserverData& key)>;
    void setRemovalHandler(RemovalHandler handler) { m_removalHandler = std::move(handler); }

    DataLocker insertAndLockPeerData(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const MediaserverData& key,
        bool* isNewRegistration = nullptr);

    /** The entry of exactly this identity; none when it is not registered. */
    boost::optional<ConstDataLocker> findAndLockPeerData(const MediaserverData& key) const;

    /** "server.system" or a bare "system" (its smallest server id); none when nothing matches. */
    boost::optional<ConstDataLocker> findAndLockPeerDataByHostName(const QByteArray& hostName) const;

    /** Keys of every server of the system, ascending server id. */
    std::vector<MediaserverData> findPeersBySystemId(const QByteArray& systemId) const;

    /** The connection of every entry in key order, dead ones included. */
    std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> getAllConnections() const;

    /**
     * The "systems" part of the report. Built from a copy of each shard taken under that shard's
     * lock alone (shared, one shard after another); the texts and maps are made with no lock held.
     */
    data::ListeningPeers getListeningPeers() const;

    struct ServerCounts
    {
        std::size_t registered = 0; //< entries of the pool
        std::size_t listening = 0; //< of them, those that have sent listen
    };
    /** Counts the entries, one shard after another, for the metrics and the live status. */
    ServerCounts serverCounts() const;

private:
    void onConnectionClosed(
        const MediaserverData& key,
        const std::weak_ptr<vela::stun::AbstractServerConnection>& connection,
        const SocketAddress& source);

    struct alignas(64) Shard
    {
        mutable KwReadWriteMutex mutex; //< guards peers
        PeerMap peers; //< one entry per server identity of the shard's systems
    };

    static std::size_t shardIndex(const char* systemId, std::size_t size);
    Shard& shardOf(const QByteArray& systemId);
    const Shard& shardOf(const QByteArray& systemId) const;

    std::array<Shard, kShardCount> m_shards;
    RemovalHandler m_removalHandler; //< see setRemovalHandler()
};

} // namespace vela::hpm
