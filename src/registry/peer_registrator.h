#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/client_bind_request.h"
#include "platform/hpm/api/client_bind_response.h"
#include "platform/hpm/api/get_connection_state_request.h"
#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "platform/hpm/api/resolve_peer_response.h"
#include "platform/aio/timer.h"
#include "platform/socket/host_address.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/utils/mutex.h"
#include "src/registry/listening_peer.h"
#include "src/registry/listening_peer_pool.h"
#include "src/cloud/request_processor.h"
#include "src/process/settings.h"

namespace vela::hpm {

class ClusterNode;

/**
 * The STUN front of the peer registry: servers bind their endpoints, listen and ask for their
 * state; clients bind for reverse connections and resolve names. Lock order: m_mutex before a
 * pool shard's lock, never the reverse. resolvePeer, resolveDomain and getConnectionState take
 * no lock of their own, only the pool's shard (shared), so they never wait for one another.
 *
 * A clientBind entry lives as long as the connection it was made on. UDP has no close: a UDP
 * sender (address and port) counts as open while it keeps binding, and its entries are forgotten
 * together stun/udpClientBindLifetime after its last successful bind. A timer on an I/O thread
 * removes them, about kMaxExpiriesPerSweep entries per run; expired entries not removed yet are
 * neither reported nor announced to servers. Entries are capped per connection (per sender over
 * UDP), per source address (any port) and in total; a bind beyond a cap is refused with a reason
 * phrase naming the cap, and counted.
 *
 * In a cluster (a ClusterNode given) every registration made or changed by bind or listen is
 * published to the shared directory, and the bind or listen is answered once the store has it
 * (or could not take it, see ClusterNode::publish). resolvePeer and getConnectionState answer from the local
 * pool first and ask the directory only for what is not here; resolveDomain answers with the
 * system's servers here and on every other instance. Those look-ups are asynchronous: their
 * answer comes from the directory's thread. A store that cannot be asked leaves what is here
 * alone ("not found" when nothing is), and is counted.
 *
 * clientBind in a cluster: every local entry is published with ClusterClientBinds (and its end
 * unpublished), and the clientBind is answered once the store has it (at most
 * ClusterClientBinds::kPublishAnswerWait). A client bound on another instance is announced to
 * every listening server here at once; a listen gets, after its answer and the indications of
 * the local entries, those of the other instances' entries known once every announcement
 * taken by the store before has arrived. A client that binds again on another instance moves
 * there: its entry here is forgotten.
 */
class PeerRegistrator: public RequestProcessor
{
public:
    /** One client bound for reverse connections. */
    struct ClientBindInfo
    {
        /** The client's STUN connection (TCP or tunnel), not owned; empty over UDP. */
        std::weak_ptr<vela::stun::AbstractServerConnection> connection;
        std::vector<SocketAddress> tcpReverseEndpoints; //< where the client accepts server connections
        SocketAddress sourceAddress; //< where the last bind came from
        bool overUdp = false; //< the last bind came over UDP: the entry expires with its sender
        /** In a cluster: the number its publish got (see ClusterClientBinds::publish()). */
        std::uint64_t clusterSequence = 0;
    };

    /**
     * Expired UDP entries removed by one run of the expiry timer (a sender's entries all go at
     * once, so a run may take up to stun/maxBoundClientsPerConnection more); the rest waits for
     * the next run.
     */
    static constexpr std::size_t kMaxExpiriesPerSweep = 1024;

    static constexpr char kPerConnectionLimitReason[] =
        "Too many clients bound on this connection (stun/maxBoundClientsPerConnection)";
    static constexpr char kPerAddressLimitReason[] =
        "Too many clients bound from this address (stun/maxBoundClientsPerAddress)";
    static constexpr char kTotalLimitReason[] = "Too many clients bound (stun/maxBoundClients)";

    /**
     * Registers bind, listen, getConnectionState, resolveDomain, resolvePeer and clientBind with
     * `dispatcher` (used only here). Settings, provider and pool must outlive the object, and the
     * dispatcher with its connections must be gone before it is destroyed.
     */
    PeerRegistrator(
        const conf::Settings& settings,
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher,
        ListeningPeerPool* listeningPeerPool,
        ClusterNode* clusterNode = nullptr);
    virtual ~PeerRegistrator() override;

    PeerRegistrator(const PeerRegistrator&) = delete;
    PeerRegistrator& operator=(const PeerRegistrator&) = delete;

    void bind(const ConnectionPtr& connection, vela::stun::Message message);

    void listen(
        const ConnectionPtr& connection,
        api::ListenRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::ListenResponse)> completionHandler);

    /** The listen's answer, then the indications of the clients bound at the time. */
    static void answerListen(
        const conf::Settings& settings,
        const ConnectionPtr& connection,
        const std::function<void(api::ResultCode, api::ListenResponse)>& completionHandler,
        std::vector<vela::stun::Message> indications);

    /** The answer to resolvePeer for a server as the registry keeps it (here or from the cluster). */
    static api::ResolvePeerResponse resolvePeerResponse(const ListeningPeerData& peerData);

    void checkOwnState(
        const ConnectionPtr& connection,
        api::GetConnectionStateRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::GetConnectionStateResponse)> completionHandler);

    void resolveDomain(
        const ConnectionPtr& connection,
        api::ResolveDomainRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::ResolveDomainResponse)> completionHandler);

    void resolvePeer(
        const ConnectionPtr& connection,
        api::ResolvePeerRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::ResolvePeerResponse)> completionHandler);

    void clientBind(
        const ConnectionPtr& connection,
        api::ClientBindRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::ClientBindResponse)> completionHandler);

    /** The connectionRequested indication that tells a server about a bound client. */
    vela::stun::Message makeIndication(const QByteArray& clientId, const ClientBindInfo& info) const;
    static vela::stun::Message makeIndication(const conf::Settings& settings,
        const QByteArray& clientId, const std::vector<SocketAddress>& tcpReverseEndpoints);

    /** Report of every registered server and bound client. */
    data::ListeningPeers getListeningPeers() const;

    /** Bound clients stored now (expired UDP entries not yet swept included). */
    std::size_t boundClientCount() const;

    /** clientBind requests refused by stun/maxBoundClientsPerConnection. */
    std::uint64_t clientBindsRefusedPerConnection() const { return m_refusedPerConnection.load(); }
    /** clientBind requests refused by stun/maxBoundClientsPerAddress. */
    std::uint64_t clientBindsRefusedPerAddress() const { return m_refusedPerAddress.load(); }
    /** clientBind requests refused by stun/maxBoundClients. */
    std::uint64_t clientBindsRefusedInTotal() const { return m_refusedInTotal.load(); }
    /** Entries made over UDP that were forgotten after stun/udpClientBindLifetime. */
    std::uint64_t udpClientBindsExpired() const { return m_udpExpired.load(); }

private:
    /** resolveDomain with the servers of every instance. */
    void resolveDomainInCluster(
        const ConnectionPtr& connection,
        api::ResolveDomainRequest request,
        const std::vector<MediaserverData>& localPeers,
        std::function<void(api::ResultCode, api::ResolveDomainResponse)> completionHandler);

    /** "Server registration: server %1, system %2, connection from %3, endpoints %4" (info, limited). */
    void logRegistration(
        const ConnectionPtr& connection, const MediaserverData& key, const ListeningPeerData& peerData);

    using WeakConnection = std::weak_ptr<vela::stun::AbstractServerConnection>;
    using BoundClientMap = std::map<QByteArray, ClientBindInfo>;

    /** Who holds an entry for the per-connection cap: a connection, or a UDP sender. */
    struct BindOwner
    {
        WeakConnection connection; //< empty for a UDP sender
        SocketAddress udpSender; //< the sender's address and port; empty for a connection
    };

    struct BindOwnerLess
    {
        bool operator()(const BindOwner& one, const BindOwner& other) const
        {
            if (one.connection.owner_before(other.connection))
                return true;
            if (other.connection.owner_before(one.connection))
                return false;
            return one.udpSender < other.udpSender;
        }
    };

    /** A UDP sender that holds entries. */
    struct UdpSender
    {
        std::chrono::steady_clock::time_point expiresAt; //< its last successful bind plus the lifetime
        std::set<QByteArray> clientIds; //< its entries; never empty
    };

    static BindOwner ownerOf(const ClientBindInfo& info);
    /** The sender's entries expire at `expiresAt` now. Call with m_mutex locked, the sender holding entries. */
    void prolongUdpSender(const SocketAddress& sender, std::chrono::steady_clock::time_point expiresAt);
    /** Entry counts and the expiry schedule follow `info`. Call with m_mutex locked. */
    void countIn(const QByteArray& clientId, const ClientBindInfo& info);
    void countOut(const QByteArray& clientId, const ClientBindInfo& info);
    /** Removes the entry with its counts. Call with m_mutex locked. */
    BoundClientMap::iterator eraseBoundClient(BoundClientMap::iterator it);
    /**
     * Removes the entries of senders expired at `now`, until `maxCount` or more are removed;
     * (id, sender) of each go to `expired`. Call with m_mutex locked.
     */
    void removeExpiredUdpBinds(
        std::chrono::steady_clock::time_point now,
        std::size_t maxCount,
        std::vector<std::pair<QByteArray, SocketAddress>>* expired);
    /** Arms the expiry timer for the earliest UDP entry, unless it is armed. Call with m_mutex locked. */
    void armExpiryTimer(std::chrono::steady_clock::time_point now);
    /** The expiry timer's handler, on its thread. */
    void onExpiryTimer();
    /** Not expired (UDP) or on an existing connection. Call with m_mutex locked. */
    bool isLive(const ClientBindInfo& info, std::chrono::steady_clock::time_point now) const;
    void logExpired(const std::vector<std::pair<QByteArray, SocketAddress>>& expired);

    /** (client id, connection) pairs, connections compared by identity. */
    struct ClientConnectionLess
    {
        bool operator()(
            const std::pair<QByteArray, WeakConnection>& one,
            const std::pair<QByteArray, WeakConnection>& other) const
        {
            if (one.first != other.first)
                return one.first < other.first;
            return one.second.owner_before(other.second);
        }
    };

    /**
     * The listening servers that wait for the indications of the other instances' binds (the
     * catch-up after their listen's answer), with the clients announced to them meanwhile: the
     * catch-up leaves those out, so that no server hears of one bind twice. Shared with the
     * catch-ups, which may run after the registrator is gone. Those and the announcements run on
     * the directory's thread; a listen adds its server from the server's thread.
     */
    struct RemoteBindCatchUps
    {
        struct Waiting
        {
            int count = 0; //< catch-ups still to come (a server may listen again meanwhile)
            std::set<QByteArray> announced; //< clients announced to it since it waits
        };

        std::mutex mutex; //< guards waiting
        std::map<const void*, Waiting> waiting; //< by connection identity

        /** Before the server is in the pool: its catch-up will come. */
        void expect(const void* connection);
        /** The clients announced to `connection` since it has waited; its wait is over. */
        std::set<QByteArray> take(const void* connection);
    };

    void onClientConnectionClosed(const QByteArray& clientId, const WeakConnection& connection);
    /** A client bound on another instance: every listening server here is told. */
    void onRemoteClientBound(const QByteArray& clientId, const std::vector<SocketAddress>& endpoints);
    /** The local entry made with `sequence` was replaced by a bind on another instance. */
    void onClientMoved(const QByteArray& clientId, std::uint64_t sequence);

    const conf::Settings& m_settings; //< connection options sent to peers; the clientBind caps
    mutable KwMutex m_mutex; //< guards the tables below and m_expiryTimerArmed
    BoundClientMap m_boundClients; //< client id -> bind
    /** Connections that already carry a close handler for a client id; one handler per pair. */
    std::set<std::pair<QByteArray, WeakConnection>, ClientConnectionLess> m_clientCloseHandlers;
    std::map<BindOwner, std::size_t, BindOwnerLess> m_entriesPerOwner; //< entries of each connection or UDP sender
    std::map<HostAddress, std::size_t> m_entriesPerAddress; //< entries of each source address
    std::map<SocketAddress, UdpSender> m_udpSenders; //< the UDP senders that hold entries
    /** The senders of m_udpSenders by expiry; one element per sender. */
    std::set<std::pair<std::chrono::steady_clock::time_point, SocketAddress>> m_udpExpiries;
    bool m_expiryTimerArmed = false; //< m_expiryTimer is armed (or its handler is about to run)
    ListeningPeerPool* m_listeningPeerPool; //< not owned
    /** Where registrations are published and servers of other instances are looked up; null
     * when the instance runs alone. Not owned; outlives the registrator. */
    ClusterNode* m_clusterNode;
    const std::shared_ptr<RemoteBindCatchUps> m_catchUps = std::make_shared<RemoteBindCatchUps>();
    std::atomic<std::uint64_t> m_refusedPerConnection{0}; //< see clientBindsRefusedPerConnection()
    std::atomic<std::uint64_t> m_refusedPerAddress{0}; //< see clientBindsRefusedPerAddress()
    std::atomic<std::uint64_t> m_refusedInTotal{0}; //< see clientBindsRefusedInTotal()
    std::atomic<std::uint64_t> m_udpExpired{0}; //< see udpClientBindsExpired()
    /** Removes expired UDP entries; stopped first on destruction. */
    vela::network::aio::Timer m_expiryTimer;
};

} // namespace vela::hpm
