#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/message.h"
#include "platform/utils/move_only_func.h"
#include "src/registry/listening_peer_data.h"
#include "src/registry/mediaserver_data.h"

namespace vela::hpm {

/** A server that another instance of the cluster holds, as a connect session needs it. */
struct RemoteServer
{
    QString instanceId; //< the instance that holds the server's connection
    MediaserverData key;
    /** hostName, endpoints, isListening and connectionMethods; no connection. */
    ListeningPeerData data;
};

/**
 * What the connect processor hands to the other instances of a cluster: the look-up of a server
 * that is not here, the connectionRequested indication of a session whose server another
 * instance holds, and the acks of servers held here for sessions that run on another instance.
 * Implemented by the cluster; absent when the instance runs alone.
 *
 * The answers come back through HolePunchingProcessor::onForwardedConnectionAck() and
 * onForwardingFailed(). Every member may be called from any thread.
 */
class AbstractSessionForwarding
{
public:
    using LookUpHandler = utils::MoveOnlyFunc<void(std::optional<RemoteServer>)>;

    virtual ~AbstractSessionForwarding() = default;

    /**
     * Looks `hostName` up on the other instances. `handler` runs once, on any thread, with the
     * server when another instance holds it, and with nothing when no instance does or the
     * store cannot be asked.
     */
    virtual void lookUpServer(const QByteArray& hostName, LookUpHandler handler) = 0;

    /**
     * Hands the indication of session `sessionId` to the instance that holds `server`, which
     * sends it over the server's connection. Whether it got there comes back through
     * onForwardingDelivered() or onForwardingFailed(); a lost one shows as a missing ack.
     */
    virtual void requestConnection(
        const RemoteServer& server, const QByteArray& sessionId, vela::stun::Message indication) = 0;

    /**
     * An ack from a server held here for a session that does not run here. Returns false when
     * the session was not forwarded here from another instance (and leaves `completionHandler`
     * alone); otherwise relays the ack to the session's instance and answers it. With the cloud,
     * `ackServer` is the identity the ack authenticated as, and only the session's server may
     * acknowledge it; without the cloud it is null.
     */
    virtual bool relayConnectionAck(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const MediaserverData* ackServer,
        const api::ConnectionAckRequest& request,
        std::function<void(api::ResultCode)>& completionHandler) = 0;
};

} // namespace vela::hpm
