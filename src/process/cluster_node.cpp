#include "cluster_node.h"

#include <future>

#include "platform/utils/log/log.h"

namespace vela::hpm {

ClusterNode::ClusterNode(cluster::ClusterSettings settings):
    m_settings(std::move(settings)),
    m_directory(std::make_unique<cluster::ClusterDirectory>(m_settings, &m_metrics)),
    m_bus(std::make_unique<cluster::ClusterBus>(m_directory.get(), &m_metrics))
{
    m_directory->setStatusHandler(
        [this](cluster::ClusterStatus status)
        {
            if (status.reachable)
                VELA_INFO(this, "Cluster store is reachable; instance %1 is published", m_settings.instanceId);
            else
                VELA_WARNING(this, "Cluster instance %1 is %2", m_settings.instanceId, status.text);
        });
    m_bus->setSubscriptionHandler(
        [this](bool subscribed)
        {
            VELA_DEBUG(this, "Cluster inbox of %1 is %2", m_settings.instanceId,
                subscribed ? "subscribed" : "not subscribed");
        });
}

ClusterNode::~ClusterNode()
{
    stop();
}

void ClusterNode::start()
{
    m_directory->start();
    m_bus->start(
        [this](cluster::ClusterMessage message)
        {
            // Connect sessions are not forwarded between instances: what arrives is dropped.
            VELA_DEBUG(this, "Cluster %1 for session %2 from %3 not handled on this instance",
                cluster::toString(message.type), QString::fromUtf8(message.sessionId.toHex()),
                message.from);
        });
}

void ClusterNode::stop()
{
    if (m_directory->isStopped())
        return;
    // The others forget this instance's registrations at once rather than after the TTL. A
    // store that does not answer within the wait leaves them to the TTL.
    auto left = std::make_shared<std::promise<bool>>();
    m_directory->leave([left](bool deleted) { left->set_value(deleted); });
    const bool answered =
        left->get_future().wait_for(kLeaveWait) == std::future_status::ready;
    VELA_INFO(this, "Cluster instance %1 %2", m_settings.instanceId,
        answered ? "left the cluster" : "stopped without an answer from the store");
    m_bus->pleaseStopSync();
    m_directory->pleaseStopSync();
}

cluster::ClusterRegistration ClusterNode::registrationOf(
    const MediaserverData& key, const ListeningPeerData& data)
{
    cluster::ClusterRegistration registration;
    registration.systemId = key.systemId;
    registration.serverId = key.serverId;
    for (const auto& endpoint: data.endpoints)
    {
        if (registration.endpoints.size() >= cluster::ClusterRegistration::kMaxEndpoints)
            break;
        registration.endpoints.push_back(endpoint.toString());
    }
    registration.isListening = data.isListening;
    registration.connectionMethods = static_cast<int>(data.connectionMethods);
    return registration;
}

void ClusterNode::publish(const MediaserverData& key, const ListeningPeerData& data)
{
    m_directory->publish(registrationOf(key, data));
}

void ClusterNode::unpublish(const MediaserverData& key)
{
    m_directory->unpublish(key.systemId, key.serverId);
}

} // namespace vela::hpm
