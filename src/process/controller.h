#pragma once

#include <memory>

#include "platform/stun/message_dispatcher.h"
#include "src/cloud/abstract_cloud_data_provider.h"
#include "src/registry/listening_peer_pool.h"
#include "src/registry/mediaserver_endpoint_tester.h"
#include "src/registry/peer_registrator.h"
#include "src/mediation/hole_punching_processor.h"
#include "src/process/cluster_forwarding.h"
#include "src/process/cluster_node.h"
#include "src/process/settings.h"
#include "src/statistics/stats_manager.h"

namespace vela::hpm {

/**
 * Composition root of the STUN side: builds its components in the order of the members and
 * destroys them in the reverse order, so that connect sessions stop before the registry they refer
 * to, the registry before the cloud data, and the statistics go last. The endpoint tester, the
 * peer registrator and the hole punching processor register their methods in `dispatcher`.
 */
class Controller
{
public:
    /** Throws what a component throws (e.g. "Could not connect to DB"). */
    Controller(const conf::Settings& settings, vela::stun::MessageDispatcher* dispatcher);
    /**
     * The same with the cluster settings given apart (the default instance id names the STUN
     * port once bound); with `cluster.enabled()` the instance joins the cluster on start.
     */
    Controller(const conf::Settings& settings, vela::stun::MessageDispatcher* dispatcher,
        cluster::ClusterSettings cluster);
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    PeerRegistrator& listeningPeerRegistrator();
    ListeningPeerPool& listeningPeerPool();
    /** Connect session table, for tests and reports. */
    const HolePunchingProcessor& holePunchingProcessor() const;
    const PeerRegistrator& listeningPeerRegistrator() const { return m_peerRegistrator; }
    const ListeningPeerPool& listeningPeerPool() const { return m_listeningPeerPool; }
    const MediaserverEndpointTester& mediaserverEndpointTester() const { return m_mediaserverEndpointTester; }
    const stats::StatsManager& statsManager() const { return m_statsManager; }
    /** The statistics database, for the reports. */
    stats::StatsManager& statsManager() { return m_statsManager; }
    /** Null when the instance runs alone (cluster/redisUrl empty). */
    const ClusterNode* clusterNode() const { return m_clusterNode.get(); }

    /** Null without the cloud. */
    const AbstractCloudDataProvider* cloudDataProvider() const { return m_cloudDataProvider.get(); }

    /** The same, for the drain at a SIGTERM. */
    HolePunchingProcessor& holePunchingProcessor();

    /** Asks the cloud data provider for the system list now; false without the cloud. */
    bool refreshCloudData();

    /** Stops every connect session, then leaves the cluster; returns when all have stopped. */
    void stop();

private:
    /** Connect session statistics; destroyed last. */
    stats::StatsManager m_statsManager;
    /** Cloud systems and keys; null without the cloud. */
    std::unique_ptr<AbstractCloudDataProvider> m_cloudDataProvider;
    /** Answers ping (0x50). */
    MediaserverEndpointTester m_mediaserverEndpointTester;
    /** The registered servers. */
    ListeningPeerPool m_listeningPeerPool;
    /** The cluster; null when the instance runs alone. Goes after the registrator, before the pool. */
    std::unique_ptr<ClusterNode> m_clusterNode;
    /** bind, listen, getConnectionState, resolveDomain, resolvePeer, clientBind. */
    PeerRegistrator m_peerRegistrator;
    /** connect, connectionAck, connectionResult. */
    HolePunchingProcessor m_holePunchingProcessor;
    /** Sessions between instances; null when the instance runs alone. Destroyed first, after
     * the node has stopped (which ends the bus's calls into it). */
    std::unique_ptr<ClusterForwarding> m_forwarding;
};

} // namespace vela::hpm
