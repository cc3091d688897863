#pragma once

#include <map>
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
 * Registry of the servers registered over STUN, keyed by their identity. Thread-safe, one
 * non-recursive mutex; an entry removes itself when the connection it refers to closes.
 * A thread that holds a locker must call no other operation of the pool until the locker is gone.
 */
class ListeningPeerPool
{
    using PeerMap = std::map<MediaserverData, ListeningPeerData>;

public:
    /** Read access to one entry while holding the pool's lock. Move-only. */
    class ConstDataLocker
    {
    public:
        ConstDataLocker(ConstDataLocker&& other) noexcept;
        ConstDataLocker& operator=(ConstDataLocker&& other) noexcept;
        ConstDataLocker(const ConstDataLocker&) = delete;
        ConstDataLocker& operator=(const ConstDataLocker&) = delete;
        virtual ~ConstDataLocker() = default;

        const MediaserverData& key() const { return m_position->first; }
        const ListeningPeerData& value() const { return m_position->second; }

    protected:
        friend class ListeningPeerPool;
        ConstDataLocker(KwMutexLocker locker, PeerMap::const_iterator position);

        KwMutexLocker m_locker; //< the pool's lock, held while the locker lives
        PeerMap::const_iterator m_position; //< the entry
    };

    /** Write access to one entry while holding the pool's lock. Move-only. */
    class DataLocker: public ConstDataLocker
    {
    public:
        DataLocker(DataLocker&& other) noexcept;
        DataLocker& operator=(DataLocker&& other) noexcept;

        ListeningPeerData& value() { return m_mutablePosition->second; }
        const ListeningPeerData& value() const { return m_mutablePosition->second; }

    private:
        friend class ListeningPeerPool;
        DataLocker(KwMutexLocker locker, PeerMap::iterator position);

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

    /** The connection of every entry in map order, dead ones included. */
    std::vector<std::weak_ptr<vela::stun::AbstractServerConnection>> getAllConnections() const;

    /** Snapshot for the report: the "systems" part only. */
    data::ListeningPeers getListeningPeers() const;

    struct ServerCounts
    {
        std::size_t registered = 0; //< entries of the pool
        std::size_t listening = 0; //< of them, those that have sent listen
    };
    /** Counts the entries under the pool's lock (one pass), for the metrics. */
    ServerCounts serverCounts() const;

private:
    void onConnectionClosed(
        const MediaserverData& key,
        const std::weak_ptr<vela::stun::AbstractServerConnection>& connection,
        const SocketAddress& source);

    mutable KwMutex m_mutex; //< guards m_peers
    PeerMap m_peers; //< one entry per server identity
};

} // namespace vela::hpm
