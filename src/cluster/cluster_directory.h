#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "cluster_metrics.h"
#include "cluster_registration.h"
#include "cluster_settings.h"
#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/redis/redis_connection.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::cluster {

enum class LookUpResult
{
    found,
    notFound,
    storeUnreachable, //< Redis could not be asked: answer as "not found"
    tooManyPending, //< refused: cluster/maxPendingOperations operations wait already
};

QString toString(LookUpResult result);

/** What the cluster store means for the instance's readiness. */
struct ClusterStatus
{
    bool reachable = true;
    /** Empty when reachable; "degraded: cluster store unreachable" otherwise. */
    QString text;
};

/**
 * The directory of registrations that all instances share on Redis.
 *
 * Staying registered costs one heartbeat per instance, not one per server: the key
 * "vela:cluster:instance:<instanceId>" is written with the TTL every TTL/3, and a look-up treats a
 * registration whose instance has no heartbeat as absent and deletes it. A registration is
 * written once when published and deleted when unpublished; every local registration is written
 * again after each (re)connection, and when a heartbeat finds that the instance's key had expired.
 *
 * A server that registers on another instance replaces the registration at once (the newer one
 * wins); unpublishing deletes a registration only while it still names this instance.
 *
 * Every operation is asynchronous; its handler runs exactly once, on the directory's I/O thread,
 * also when the directory has stopped: publish and unpublish then answer false, look-ups
 * storeUnreachable, execute() RedisConnection::Status::interrupted.
 * While Redis is unreachable the directory reconnects with back-off (kMinimumBackOff doubling up
 * to kMaximumBackOff), look-ups answer storeUnreachable, and status() reports degraded. A
 * connection whose heartbeat is not answered before the next one is due (TTL/3) is given up as
 * lost, so that no operation waits longer than about two heartbeat periods for a silent store.
 */
class ClusterDirectory: public network::aio::BasicPollable
{
public:
    static constexpr std::chrono::milliseconds kMinimumBackOff{100};
    static constexpr std::chrono::milliseconds kMaximumBackOff{5000};

    using ServerHandler = utils::MoveOnlyFunc<void(LookUpResult, std::optional<ClusterRegistration>)>;
    using DomainHandler = utils::MoveOnlyFunc<void(LookUpResult, std::vector<ClusterRegistration>)>;
    using ReplyHandler = redis::RedisConnection::ReplyHandler;
    /** `written`: the store holds the registration now (false: not connected, or a newer one of
     * the same server is held by another instance). */
    using PublishHandler = utils::MoveOnlyFunc<void(bool /*written*/)>;
    /** `deleted`: the store held this instance's registration and deleted it. */
    using UnpublishHandler = utils::MoveOnlyFunc<void(bool /*deleted*/)>;
    using StatusHandler = utils::MoveOnlyFunc<void(ClusterStatus)>;

    /** `settings.enabled()` must hold. `metrics` must outlive the directory. */
    ClusterDirectory(ClusterSettings settings, ClusterMetrics* metrics);
    ~ClusterDirectory() override;

    /** Connects (and keeps reconnecting); call once. */
    void start();

    /**
     * Keeps `registration` as one of this instance's and writes it to the store (now, or once
     * connected). A registration of the same server replaces the previous one. A registration
     * that cannot be stored (problem() not empty) is refused with a log line.
     */
    void publish(ClusterRegistration registration, PublishHandler handler = nullptr);

    /** Forgets the local registration and deletes it from the store if it still names this
     * instance (now, or once connected). */
    void unpublish(QByteArray systemId, QByteArray serverId, UnpublishHandler handler = nullptr);

    /** The live registration of one server. */
    void lookUpServer(QByteArray systemId, QByteArray serverId, ServerHandler handler);

    /**
     * The live registration that a host name names, as resolvePeer reads it: "serverId.systemId",
     * or a bare system id for the system's server with the smallest id; any other form is not
     * found.
     */
    void lookUpHostName(const QByteArray& hostName, ServerHandler handler);

    /** The live registrations of a system's servers, in ascending server id. */
    void lookUpDomain(QByteArray systemId, DomainHandler handler);

    /**
     * Runs one Redis command on the directory's connection, counted against
     * cluster/maxPendingOperations and timed for the round-trip figures.
     */
    void execute(std::vector<QByteArray> args, ReplyHandler handler);

    /**
     * Any thread. Reachable once connected and every local registration has been written again;
     * degraded from the loss of the connection on.
     */
    ClusterStatus status() const;

    /** Called on the directory's thread at every change of status(); set before start(). */
    void setStatusHandler(StatusHandler handler);

    /**
     * Stops heart-beating without unpublishing anything, as a crashed instance would (tests of
     * expiry use it); the connection stays for look-ups.
     */
    void stopHeartbeat();

    /**
     * An orderly leave: stops heart-beating and deletes this run's heartbeat key, so that every
     * registration of the instance counts as gone for the others at once instead of after the
     * TTL. `handler` gets whether the key was deleted.
     */
    void leave(PublishHandler handler);

    const ClusterSettings& settings() const { return m_settings; }

    /** This run's value in the heartbeat key: random per process. */
    const QByteArray& run() const { return m_incarnation; }

    /**
     * Called on the directory's thread whenever the directory writes its registrations again
     * (after each (re)connection, and when the heartbeat finds its key had expired), once the
     * heartbeat key is written; add before start().
     */
    void addRewriteHandler(utils::MoveOnlyFunc<void()> handler);

    /** Key and channel names. */
    static QByteArray heartbeatKey(const QString& instanceId);
    /** What every heartbeat key begins with: the Lua scripts add the instance id. */
    static QByteArray heartbeatPrefix();
    static QByteArray systemKey(const QByteArray& systemId);

protected:
    void stopWhileInAioThread() override;

private:
    struct Local
    {
        ClusterRegistration registration;
        QByteArray since; //< store clock of the first write; empty until known
        std::uint64_t generation = 0;
    };
    using Key = std::pair<QByteArray, QByteArray>; //< system id, server id

    /**
     * Runs `operation` on the directory's thread, or `stopped` there instead when the directory
     * has stopped (or stops first), so that every operation's handler runs exactly once.
     */
    void runOperation(utils::MoveOnlyFunc<void()> operation, utils::MoveOnlyFunc<void()> stopped);

    void connect();
    void onConnected(std::uint64_t connectionNumber);
    void onLost(const QString& reason);
    void scheduleReconnect();
    /** Gives up a connection that stopped answering: what is pending completes, then reconnects. */
    void dropConnection(const QString& reason);
    void heartbeat();
    /** Writes every local registration again; `done` runs once every write has been answered. */
    void republishAll(utils::MoveOnlyFunc<void()> done);
    void write(const Key& key, PublishHandler handler);
    void erase(const Key& key, UnpublishHandler handler);
    void setReachable(bool reachable);
    void lookUp(QByteArray systemId, QByteArray serverId,
        utils::MoveOnlyFunc<void(LookUpResult, std::vector<ClusterRegistration>)> handler);
    void send(std::vector<QByteArray> args, ReplyHandler handler);
    bool connected() const { return m_connection && m_connected.load(); }

    const ClusterSettings m_settings;
    ClusterMetrics* const m_metrics;
    const QByteArray m_incarnation; //< random value of this run in the heartbeat key

    // On the directory's thread:
    std::unique_ptr<redis::RedisConnection> m_connection;
    std::uint64_t m_connectionNumber = 0;
    std::chrono::milliseconds m_backOff = kMinimumBackOff;
    network::aio::Timer m_reconnectTimer;
    network::aio::Timer m_heartbeatTimer;
    bool m_started = false;
    bool m_heartbeatStopped = false;
    bool m_heartbeatOutstanding = false; //< sent and not answered yet
    std::size_t m_pending = 0;
    std::uint64_t m_generation = 0;
    std::map<Key, Local> m_local;
    /** Deletions that could not be sent; sent first after the next connection. Bounded by
     * cluster/maxPendingOperations (the oldest is dropped). */
    std::deque<Key> m_unsentDeletions;

    StatusHandler m_statusHandler;
    std::vector<utils::MoveOnlyFunc<void()>> m_rewriteHandlers;
    std::atomic<bool> m_connected{false}; //< the connection is up
    std::atomic<bool> m_reachable{false}; //< up, and the local registrations are written again
};

} // namespace vela::hpm::cluster
