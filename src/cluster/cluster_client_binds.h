#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "answer_deadlines.h"
#include "cluster_directory.h"
#include "cluster_metrics.h"
#include "cluster_subscription.h"
#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/redis/redis_connection.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::cluster {

/**
 * One client bound for reverse connections on some instance, as the store holds it: field
 * `clientId` of the hash "vela:cluster:clientbinds", value "<instanceId> <run> <endpoint>...".
 */
struct ClusterClientBind
{
    static constexpr int kMaxClientIdLength = 255;
    /** Endpoints written at most; a bind with more is published with the first ones. */
    static constexpr std::size_t kMaxEndpoints = 16;
    static constexpr int kMaxRunLength = 64;
    /** The longest stored value: instance, run and the endpoints with their separators. */
    static constexpr int kMaxValueLength = 4096;

    QByteArray clientId;
    QString instanceId; //< the instance that accepted the bind
    QByteArray run; //< that instance's run (the value of its heartbeat key)
    std::vector<SocketAddress> endpoints; //< where the client accepts server connections

    /** "<instanceId> <run> <endpoint>..." */
    QByteArray encodeValue() const;

    /**
     * Reads a stored value; no value, with `problem` set, when anything is off: the client id,
     * the instance id, the run, an endpoint that does not read as "host:port" with a port, too
     * many endpoints or bytes. `endpointsRequired`: at least one endpoint must follow the run.
     */
    static std::optional<ClusterClientBind> decodeValue(const QByteArray& clientId,
        const QByteArray& value, bool endpointsRequired, QString* problem);

    bool operator==(const ClusterClientBind& other) const;
};

/**
 * A change of a bind announced on the channel "vela:cluster:clientbinds".
 *
 * Binary encoding, version 1 (integers big-endian):
 *   "VB" | version u8 = 1 | type u8 | sequence u64 | clientId (u8 length + bytes)
 *   | value (u16 length + bytes: ClusterClientBind::encodeValue(), without endpoints for unbound)
 * Nothing may follow. A receiver checks every field (see decode()).
 */
struct ClusterClientBindEvent
{
    enum class Type: std::uint8_t
    {
        /** A new or changed bind: the receivers tell their listening servers at once. */
        bound = 1,
        /** The same bind written again after a (re)connection: taken in without telling anyone. */
        rewritten = 2,
        /** The bind has ended on its instance. */
        unbound = 3,
    };

    static constexpr std::uint8_t kVersion = 1;

    Type type = Type::bound;
    /** Counts the writes of the sending run, so that it recognises its own announcements. */
    std::uint64_t sequence = 0;
    ClusterClientBind bind;

    QByteArray encode() const;
    static std::optional<ClusterClientBindEvent> decode(const QByteArray& data, QString* problem);

    bool operator==(const ClusterClientBindEvent& other) const;
};

QString toString(ClusterClientBindEvent::Type type);

/**
 * clientBind across the instances of a cluster.
 *
 * Writing: a local bind is written to the hash "vela:cluster:clientbinds" and announced on the
 * channel "vela:cluster:clientbinds" in one script, so that the hash and the channel tell every
 * change in the same order. Only the instance that accepted a bind writes it; the end of a bind
 * deletes the value only while it names this instance. Every local bind is written again
 * whenever the directory writes its registrations again (a restarted store, an expired
 * heartbeat key).
 *
 * Reading: every instance keeps a copy of the other instances' binds, at most
 * cluster/maxRemoteClientBinds (more are refused and counted). It subscribes to the channel on a
 * connection of its own; once subscribed it reads the hash (live values only, see kLoadScript)
 * and applies the announcements received meanwhile on top. A value counts as live while its
 * instance's heartbeat key "vela:cluster:instance:<id>" holds its run: every heartbeat period
 * the instances named by the copy are checked, and the binds of one that has gone (killed,
 * stopped, restarted) are dropped from the copy and purged from the hash. The copy is dropped
 * when the subscription is lost (remote binds are missing until it is back).
 *
 * A listen waits for its barrier before reading the copy: a message of its own on the channel
 * "vela:cluster:clientbinds:barrier:<instanceId>" of the same subscription, which arrives after
 * every announcement that the store took before it (at most kBarrierWait).
 *
 * Threads: any thread may call in; handlers run on the directory's I/O thread.
 */
class ClusterClientBinds: public network::aio::BasicPollable
{
public:
    static constexpr std::chrono::milliseconds kBarrierWait{1000};
    /** The longest a publish's handler waits for the store's answer. */
    static constexpr std::chrono::milliseconds kPublishAnswerWait{1000};

    /** A bind of another instance that its instance has just announced. */
    using BoundHandler = utils::MoveOnlyFunc<void(const ClusterClientBind&)>;
    /** A local bind (its sequence) that a newer bind of the same client on another instance
     * replaced. */
    using MovedHandler = utils::MoveOnlyFunc<void(const QByteArray& /*clientId*/, std::uint64_t /*sequence*/)>;
    using PublishHandler = utils::MoveOnlyFunc<void(bool /*written*/)>;
    using BarrierHandler = utils::MoveOnlyFunc<void()>;

    /** Lives on the directory's thread; `directory` and `metrics` must outlive it. */
    ClusterClientBinds(ClusterDirectory* directory, ClusterMetrics* metrics);
    ~ClusterClientBinds() override;

    static QByteArray hashKey();
    static QByteArray channel();
    static QByteArray barrierChannel(const QString& instanceId);

    /** Subscribes (again after each loss) and keeps the copy; call once. */
    void start();

    /**
     * The handlers that the registry gives; replaced or cleared (nullptr) from any thread but
     * theirs. When it returns, a handler cleared before does not run any more.
     */
    void setHandlers(BoundHandler bound, MovedHandler moved);

    /** A number for the next publish() of this instance, increasing. Any thread. */
    std::uint64_t nextSequence() { return ++m_sequence; }

    /**
     * Writes and announces a local bind as this instance's (`bind.instanceId` and `bind.run` are
     * set here). `handler` runs once: when the store has answered, at once when it cannot be
     * asked, after kPublishAnswerWait at the latest.
     */
    void publish(ClusterClientBind bind, std::uint64_t sequence, PublishHandler handler = nullptr);

    /** The local bind of `clientId` made with `sequence` has ended: deleted while it is this
     * instance's. A newer local bind of the same client is left alone. */
    void unpublish(QByteArray clientId, std::uint64_t sequence);

    /** Runs `handler` once every announcement the store took before now has been applied (or
     * the subscription is not there, or after kBarrierWait). */
    void waitForAnnouncements(BarrierHandler handler);

    /** The binds of the other instances known now. Any thread. */
    std::vector<ClusterClientBind> remoteBinds() const;
    std::size_t remoteBindCount() const;

    /** Any thread: the copy is complete (subscribed and read from the store). */
    bool isSynchronized() const { return m_synchronized.load(); }

    /** Writes every local bind again (the directory's republish hook). */
    void rewriteAll();

    /**
     * Gives the subscriber connection up and subscribes again (with back-off), as after its
     * loss: for a connection that may be dead without having been closed. Any thread.
     */
    void resubscribe(const QString& reason);

protected:
    void stopWhileInAioThread() override;

private:
    struct Local
    {
        ClusterClientBind bind;
        std::uint64_t sequence = 0;
        /** Its announcement has come back: a later announcement of another instance is newer. */
        bool announced = false;
    };

    using PendingPublish = AnswerDeadlines::Pending;

    void onSubscribed(std::uint64_t connectionNumber);
    void onLost(const QString& reason);
    void onMessage(const QByteArray& channel, const QByteArray& payload);
    /** The announcement's effect on the copy of the other instances' binds. */
    void applyToCopy(const ClusterClientBindEvent& event);
    /** Reads the hash into the copy; the announcements received meanwhile follow. */
    void load(std::uint64_t connectionNumber);
    void write(const QByteArray& clientId, ClusterClientBindEvent::Type type,
        std::shared_ptr<PendingPublish> pending);
    /** Drops the binds of instances whose heartbeat has gone; every heartbeat period. */
    void checkLiveness();
    void sendBarrier();
    /** Runs the waits that barrier `upTo` (or an earlier one) completes. */
    void completeBarrier(std::uint64_t upTo);
    void armWaitTimer();
    void onWaitTimer();
    /** Drops the copy. */
    void clearRemote();

    ClusterDirectory* const m_directory;
    ClusterMetrics* const m_metrics;
    const ClusterSettings m_settings;
    std::atomic<std::uint64_t> m_sequence{0};

    // On the directory's thread:
    ClusterSubscription m_subscription; //< of the announcements and this instance's barriers
    /** Reads the hash again after a failed read, with back-off. */
    network::aio::Timer m_loadRetryTimer;
    std::chrono::milliseconds m_loadBackOff = ClusterDirectory::kMinimumBackOff;
    network::aio::Timer m_livenessTimer;
    network::aio::Timer m_waitTimer; //< barrier waits
    bool m_started = false;
    bool m_subscribed = false;
    bool m_loading = false;
    std::uint64_t m_loadNumber = 0; //< the hash read whose answer counts
    /** Announcements received while the hash is read; applied on top of what it holds. */
    std::deque<ClusterClientBindEvent> m_received;
    std::map<QByteArray, Local> m_local;
    std::uint64_t m_barrierSent = 0; //< the last barrier number sent
    bool m_barrierInFlight = false;
    struct BarrierWait
    {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t barrier; //< completed by this barrier number or a later one
        BarrierHandler handler;
    };
    std::deque<BarrierWait> m_barrierWaits;
    AnswerDeadlines m_publishWaits; //< publishes waiting for the store, kPublishAnswerWait at most

    mutable std::mutex m_remoteMutex; //< guards m_remote
    std::map<QByteArray, ClusterClientBind> m_remote; //< client id -> another instance's bind
    std::atomic<bool> m_synchronized{false};

    std::mutex m_handlerMutex; //< held while a handler runs and while they are replaced
    BoundHandler m_boundHandler;
    MovedHandler m_movedHandler;
};

} // namespace vela::hpm::cluster
