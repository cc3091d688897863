#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "cluster_settings.h"
#include "platform/aio/timer.h"
#include "platform/redis/redis_connection.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::cluster {

/**
 * A pub/sub subscription to a fixed set of channels on a Redis connection of its own, made again
 * whenever it is lost, with back-off (ClusterDirectory::kMinimumBackOff doubling up to
 * kMaximumBackOff, back to the minimum once subscribed).
 *
 * Each connection has a number of its own (connectionNumber()); what an earlier connection still
 * reports is ignored, so the owner can tell its own stale work apart by that number too.
 *
 * Threads: lives on its owner's I/O thread; every call and every handler is on that thread.
 */
class ClusterSubscription
{
public:
    using MessageHandler = utils::MoveOnlyFunc<void(QByteArray /*channel*/, QByteArray /*payload*/)>;
    using SubscribedHandler = utils::MoveOnlyFunc<void(std::uint64_t /*connectionNumber*/)>;
    using LostHandler = utils::MoveOnlyFunc<void(const QString& /*reason*/)>;

    ClusterSubscription(
        const ClusterSettings& settings,
        network::aio::AbstractAioThread* aioThread,
        std::vector<QByteArray> channels);
    /** Call stop() on the owner's thread first. */
    ~ClusterSubscription();

    ClusterSubscription(const ClusterSubscription&) = delete;
    ClusterSubscription& operator=(const ClusterSubscription&) = delete;

    /** Connects and subscribes; `lost` runs at each loss, before the next attempt is scheduled. */
    void start(MessageHandler message, SubscribedHandler subscribed, LostHandler lost);

    /**
     * Gives the connection up and subscribes again (with back-off), as after its loss: for a
     * connection that may be dead without having been closed. Nothing when not started or when
     * a new attempt is scheduled already.
     */
    void resubscribe(const QString& reason);

    /** The number of the current connection; every later connection has another one. */
    std::uint64_t connectionNumber() const { return m_connectionNumber; }

    /** Drops the connection and every scheduled attempt; no handler runs afterwards. */
    void stop();

private:
    void connect();
    void onLost(const QString& reason);

    const ClusterSettings& m_settings;
    network::aio::AbstractAioThread* const m_aioThread;
    const std::vector<QByteArray> m_channels;
    MessageHandler m_messageHandler;
    SubscribedHandler m_subscribedHandler;
    LostHandler m_lostHandler;
    std::unique_ptr<redis::RedisConnection> m_subscriber;
    std::uint64_t m_connectionNumber = 0;
    std::chrono::milliseconds m_backOff;
    network::aio::Timer m_reconnectTimer;
};

} // namespace vela::hpm::cluster
