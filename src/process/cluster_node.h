#pragma once

#include <chrono>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "src/cluster/answer_deadlines.h"
#include "src/cluster/cluster_bus.h"
#include "src/cluster/cluster_client_binds.h"
#include "src/cluster/cluster_directory.h"
#include "src/cluster/cluster_metrics.h"
#include "src/cluster/cluster_settings.h"
#include "src/registry/listening_peer_data.h"
#include "src/registry/mediaserver_data.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm {

/**
 * This instance's part of a cluster: the shared directory of registrations and the bus on Redis.
 * Every local registration is published when it is made or changes (bind, listen) and
 * unpublished when its connection closes; look-ups of servers held by other instances go through
 * directory(). Exists only with cluster/redisUrl set.
 *
 * Threads: any thread may call in; handlers run on the directory's I/O thread.
 */
class ClusterNode
{
public:
    /** `settings.enabled()` must hold. */
    explicit ClusterNode(cluster::ClusterSettings settings);
    /** Calls stop(). */
    ~ClusterNode();

    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    /** Where the bus's messages go (on the directory's thread); set before start(). */
    void setMessageHandler(cluster::ClusterBus::MessageHandler handler);

    /** Connects to the store and subscribes to the inbox; reconnects with back-off on its own. */
    void start();
    /** The longest stop() waits for the store to take the leave. */
    static constexpr std::chrono::milliseconds kLeaveWait{2000};

    /**
     * Leaves the cluster (see ClusterDirectory::leave(), waiting kLeaveWait at most), then stops
     * the bus and the directory; returns when both have stopped. Operations started afterwards
     * complete with a failure. Call from outside their I/O thread; calling again does nothing.
     */
    void stop();

    /** `written`: the store holds the registration (false: unreachable, refused, or not in time). */
    using PublishHandler = utils::MoveOnlyFunc<void(bool /*written*/)>;

    /** The longest a publish's handler waits for the store's answer. */
    static constexpr std::chrono::milliseconds kPublishAnswerWait{1000};

    /**
     * Publishes (or publishes again) the server's registration as this instance's. `handler`
     * runs once, on the directory's thread: when the store has answered, at once when it cannot
     * be asked, and after kPublishAnswerWait at the latest (the write goes on; the registration
     * is written again after every reconnection either way). A bind or listen is answered from
     * it, so that a server's registration is visible to every instance once it has its answer.
     */
    void publish(const MediaserverData& key, const ListeningPeerData& data, PublishHandler handler = nullptr);
    /** Deletes the server's registration if it still names this instance. */
    void unpublish(const MediaserverData& key);

    const QString& instanceId() const { return m_settings.instanceId; }
    const cluster::ClusterSettings& settings() const { return m_settings; }
    cluster::ClusterDirectory& directory() { return *m_directory; }
    cluster::ClusterBus& bus() { return *m_bus; }
    cluster::ClusterClientBinds& clientBinds() { return *m_clientBinds; }
    const cluster::ClusterClientBinds& clientBinds() const { return *m_clientBinds; }
    const cluster::ClusterMetrics& metrics() const { return m_metrics; }
    cluster::ClusterMetrics& metrics() { return m_metrics; }
    /** Any thread. */
    cluster::ClusterStatus status() const { return m_directory->status(); }

    /** The registration of a local entry as the directory stores it. */
    static cluster::ClusterRegistration registrationOf(
        const MediaserverData& key, const ListeningPeerData& data);

    /** A registration of another instance as the registry keeps an entry (without a connection). */
    static ListeningPeerData peerDataOf(const cluster::ClusterRegistration& registration);

private:
    const cluster::ClusterSettings m_settings;
    cluster::ClusterMetrics m_metrics;
    std::unique_ptr<cluster::ClusterDirectory> m_directory;
    std::unique_ptr<cluster::ClusterBus> m_bus;
    cluster::ClusterBus::MessageHandler m_messageHandler;
    std::unique_ptr<cluster::ClusterClientBinds> m_clientBinds;
    /** Publishes waiting for the store's answer; on the directory's thread, stopped by stop(). */
    cluster::AnswerDeadlines m_publishWaits;
};

} // namespace vela::hpm
