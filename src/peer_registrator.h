#pragma once

#include <functional>
#include <map>
#include <memory>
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
#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/utils/mutex.h"
#include "src/listening_peer.h"
#include "src/listening_peer_pool.h"
#include "src/request_processor.h"
#include "src/settings.h"

namespace vela::hpm {

/**
 * The STUN front of the peer registry: servers bind their endpoints, listen and ask for their
 * state; clients bind for reverse connections and resolve names. Lock order: m_mutex before the
 * pool's mutex, never the reverse.
 */
class PeerRegistrator: public RequestProcessor
{
public:
    /** One client bound for reverse connections. */
    struct ClientBindInfo
    {
        std::weak_ptr<vela::stun::AbstractServerConnection> connection; //< the client's STUN connection, not owned
        std::vector<SocketAddress> tcpReverseEndpoints; //< where the client accepts server connections
    };

    /**
     * Registers bind, listen, getConnectionState, resolveDomain, resolvePeer and clientBind with
     * `dispatcher` (used only here). Settings, provider and pool must outlive the object, and the
     * dispatcher with its connections must be gone before it is destroyed.
     */
    PeerRegistrator(
        const conf::Settings& settings,
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher,
        ListeningPeerPool* listeningPeerPool);
    virtual ~PeerRegistrator() override;

    PeerRegistrator(const PeerRegistrator&) = delete;
    PeerRegistrator& operator=(const PeerRegistrator&) = delete;

    void bind(const ConnectionPtr& connection, vela::stun::Message message);

    void listen(
        const ConnectionPtr& connection,
        api::ListenRequest request,
        vela::stun::Message message,
        std::function<void(api::ResultCode, api::ListenResponse)> completionHandler);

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

    /** Report of every registered server and bound client. */
    data::ListeningPeers getListeningPeers() const;

private:
    using WeakConnection = std::weak_ptr<vela::stun::AbstractServerConnection>;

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

    void onClientConnectionClosed(const QByteArray& clientId, const WeakConnection& connection);

    const conf::Settings& m_settings; //< connection options sent to peers
    mutable KwMutex m_mutex; //< guards m_boundClients and m_clientCloseHandlers
    std::map<QByteArray, ClientBindInfo> m_boundClients; //< client id -> bind
    /** Connections that already carry a close handler for a client id; one handler per pair. */
    std::set<std::pair<QByteArray, WeakConnection>, ClientConnectionLess> m_clientCloseHandlers;
    ListeningPeerPool* m_listeningPeerPool; //< not owned
};

} // namespace vela::hpm
