#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <QtCore/QString>

#include "platform/redis/redis_url.h"

namespace vela::hpm::cluster {

/**
 * The cluster/ settings. With `cluster/redisUrl` empty the instance runs alone: no Redis is
 * needed and nothing of this module starts.
 */
struct ClusterSettings
{
    static constexpr std::chrono::milliseconds kDefaultRegistrationTtl{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds kMinimumRegistrationTtl{std::chrono::seconds(1)};
    static constexpr std::size_t kDefaultMaxPendingOperations = 10000;
    static constexpr std::size_t kDefaultMaxMessageBytes = 16 * 1024;
    static constexpr std::size_t kDefaultMaxForwardedSessions = 100000;
    static constexpr std::size_t kDefaultMaxRemoteClientBinds = 100000;
    /** The longest instance id: it is part of Redis key and channel names. */
    static constexpr int kMaxInstanceIdLength = 128;

    /** No value: single instance. */
    std::optional<redis::RedisUrl> redisUrl;
    /** The name of this instance in the directory and on the bus. */
    QString instanceId;
    /** Whether instanceId is the default "host:port" (cluster/instanceId not set). */
    bool instanceIdIsDefault = true;
    /** The host name of the default instance id. */
    QString hostName;
    /** How long the registrations of an instance that stopped heart-beating stay visible. */
    std::chrono::milliseconds registrationTtl = kDefaultRegistrationTtl;
    /** Store and bus operations waiting for Redis, at most; more are refused and counted. */
    std::size_t maxPendingOperations = kDefaultMaxPendingOperations;
    /** The largest bus message sent or accepted. */
    std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
    /** Sessions of other instances whose server is held here, remembered at most. */
    std::size_t maxForwardedSessions = kDefaultMaxForwardedSessions;
    /** Client binds of other instances kept for this instance's servers, at most. */
    std::size_t maxRemoteClientBinds = kDefaultMaxRemoteClientBinds;

    bool enabled() const { return redisUrl.has_value(); }

    /** How often the heartbeat key is written: a third of the TTL. */
    std::chrono::milliseconds heartbeatPeriod() const { return registrationTtl / 3; }

    /**
     * The same settings once the STUN listener is bound: a default instance id names the port
     * that was bound (a configured port 0 is known only then).
     */
    ClusterSettings withBoundStunPort(int boundPort) const;

    /** Called for a refused value: the key, the value as it may be logged, the reason. */
    using Refuse = std::function<void(const QString& key, const QString& text, const QString& reason)>;

    /**
     * Reads the keys cluster/redisUrl, cluster/instanceId, cluster/registrationTtl,
     * cluster/maxPendingOperations, cluster/maxMessageBytes, cluster/maxForwardedSessions and
     * cluster/maxRemoteClientBinds through `value` (an empty text:
     * not set). `hostName` and `stunPort` make the default instance id "host:port". A malformed
     * value is reported to `refuse` (a Redis URL as "***": it may hold a password) and leaves
     * the key at its default.
     */
    static ClusterSettings read(const std::function<QString(const QString& key)>& value,
        const QString& hostName, int stunPort, const Refuse& refuse);
};

/** Whether `id` can name an instance: 1 to kMaxInstanceIdLength printable ASCII characters. */
bool isValidInstanceId(const QString& id);

} // namespace vela::hpm::cluster
