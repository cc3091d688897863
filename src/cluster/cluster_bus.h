#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "cluster_directory.h"
#include "cluster_message.h"
#include "cluster_metrics.h"
#include "cluster_subscription.h"
#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/redis/redis_connection.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::cluster {

/**
 * Messages between instances on Redis pub/sub: every instance subscribes to its own inbox channel
 * "vela:cluster:inbox:<instanceId>" on a connection of its own, and publishes through the
 * directory's connection (so that sending is bounded by cluster/maxPendingOperations).
 *
 * A received message is handed on only when every field passes ClusterMessage::decode() and it
 * is addressed to this instance; others are dropped and counted as malformed. Messages are not
 * queued: one sent while the store is unreachable, or to an instance that is not subscribed,
 * fails at once (counted as a forwarding failure). Pub/sub delivers at most once.
 */
class ClusterBus: public network::aio::BasicPollable
{
public:
    using MessageHandler = utils::MoveOnlyFunc<void(ClusterMessage)>;
    /** `delivered`: Redis handed the message to a subscriber of the receiver's inbox. */
    using SendHandler = utils::MoveOnlyFunc<void(bool /*delivered*/)>;

    /** Lives on the directory's thread; `directory` and `metrics` must outlive the bus. */
    ClusterBus(ClusterDirectory* directory, ClusterMetrics* metrics);
    ~ClusterBus() override;

    /** Subscribes (and subscribes again after each loss); `handler` runs on the bus's thread. */
    void start(MessageHandler handler);

    /** Sends `message` to `message.to`; `message.from` is set to this instance. */
    void send(ClusterMessage message, SendHandler handler);

    /** Called on the bus's thread whenever the subscription comes or goes; set before start(). */
    void setSubscriptionHandler(utils::MoveOnlyFunc<void(bool /*subscribed*/)> handler);

    /**
     * Gives the subscriber connection up and subscribes again (with back-off), as after its loss:
     * for a connection that may be dead without having been closed (the directory's connection
     * to the same store stopped answering). Any thread.
     */
    void resubscribe(const QString& reason);

    /** Whether the inbox subscription is in place (any thread). */
    bool isSubscribed() const { return m_subscribed.load(); }

    static QByteArray inboxChannel(const QString& instanceId);

protected:
    void stopWhileInAioThread() override;

private:
    void onLost(const QString& reason);
    void onMessage(const QByteArray& payload);

    ClusterDirectory* const m_directory;
    ClusterMetrics* const m_metrics;
    const ClusterSettings m_settings;

    MessageHandler m_handler;
    utils::MoveOnlyFunc<void(bool)> m_subscriptionHandler;
    ClusterSubscription m_subscription; //< of the inbox channel
    std::atomic<bool> m_subscribed{false};
};

} // namespace vela::hpm::cluster
