#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/utils/mutex.h"
#include "src/cluster/cluster_message.h"
#include "src/mediation/session_forwarding.h"
#include "src/registry/mediaserver_data.h"

namespace vela::hpm {

namespace conf { class Settings; }
class ClusterNode;
class HolePunchingProcessor;
class ListeningPeerPool;

/**
 * Connect sessions between instances: the cluster's side of AbstractSessionForwarding.
 *
 *   client ── connect ──> A (session)              B (holds the server's connection)
 *                         A ── connectionRequested ──> B ── indication ──> server
 *                         A <── connectionAck ──────── B <── connectionAck ── server
 *   client <── answer ─── A
 *
 * On the client's instance (A) it looks servers up in the directory and sends each session's
 * indication to the server's instance over the bus; relayed acks and failures go to the
 * processor. On the server's instance (B) it checks what arrives (the indication must be one of
 * the session it names, the server must listen here with a live connection), sends the
 * indication over the server's connection and remembers the session as forwarded from A, so
 * that the server's ack - authenticated here, as the session's server when the cloud is used -
 * goes back to A. A server that cannot be told is answered to A as forwardingFailed.
 *
 * Forwarded sessions are remembered cluster/maxForwardedSessions at most, each until the ack
 * wait and the result wait have passed since its last indication; a session beyond the cap is
 * answered forwardingFailed.
 *
 * Threads: any thread may call in; bus messages arrive on the directory's thread. One mutex
 * guards the forwarded sessions; nothing else is called while it is held.
 */
class ClusterForwarding: public AbstractSessionForwarding
{
public:
    /** Everything given must outlive the object, and the node must be stopped before it goes. */
    ClusterForwarding(
        const conf::Settings& settings,
        ClusterNode* node,
        ListeningPeerPool* pool,
        HolePunchingProcessor* processor);

    void lookUpServer(const QByteArray& hostName, LookUpHandler handler) override;

    void requestConnection(
        const RemoteServer& server, const QByteArray& sessionId, vela::stun::Message indication) override;

    bool relayConnectionAck(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const MediaserverData* ackServer,
        const api::ConnectionAckRequest& request,
        std::function<void(api::ResultCode)>& completionHandler) override;

    /** A message of the bus (already checked by ClusterMessage::decode()). */
    void onMessage(cluster::ClusterMessage message);

    /** Sessions forwarded here from other instances and remembered now. */
    std::size_t forwardedHereCount() const;

private:
    struct ForwardedSession
    {
        QString fromInstance; //< the instance where the session runs
        MediaserverData server; //< the server it targets, held here
        std::chrono::steady_clock::time_point forgetAt;
    };

    /** On the server's instance. */
    void deliverConnectionRequested(const cluster::ClusterMessage& message);
    /** On the client's instance. */
    void takeConnectionAck(const cluster::ClusterMessage& message);
    void takeForwardingFailed(const cluster::ClusterMessage& message);

    /** Tells `toInstance` that session `sessionId` could not reach its server. */
    void sendFailure(const QString& toInstance, const QByteArray& sessionId, api::ResultCode resultCode);
    /** Notes a message refused by the checks here. */
    void refuse(const cluster::ClusterMessage& message, const QString& why);
    /** Drops remembered sessions past their time. Call with m_mutex locked. */
    void forgetOldSessions(std::chrono::steady_clock::time_point now);

    const conf::Settings& m_settings;
    ClusterNode* const m_node;
    ListeningPeerPool* const m_pool;
    HolePunchingProcessor* const m_processor;
    const std::chrono::milliseconds m_rememberFor; //< ack wait + result wait
    const std::size_t m_maxForwardedSessions;

    mutable vela::utils::KwMutex m_mutex; //< guards the two below
    std::map<QByteArray, ForwardedSession> m_forwarded; //< by session id
    /** Each remembered session once, with the time it was to be forgotten when queued. */
    std::deque<std::pair<std::chrono::steady_clock::time_point, QByteArray>> m_forwardedOrder;
};

} // namespace vela::hpm
