#include "cluster_node.h"

#include <future>

#include "platform/utils/log/log.h"

namespace vela::hpm {

ClusterNode::ClusterNode(cluster::ClusterSettings settings):
    m_settings(std::move(settings)),
    m_directory(std::make_unique<cluster::ClusterDirectory>(m_settings, &m_metrics)),
    m_bus(std::make_unique<cluster::ClusterBus>(m_directory.get(), &m_metrics)),
    m_clientBinds(std::make_unique<cluster::ClusterClientBinds>(m_directory.get(), &m_metrics)),
    m_publishWaits(m_directory->getAioThread(), kPublishAnswerWait,
        [this]()
        {
            m_metrics.add(cluster::ClusterCounter::unansweredPublishes);
            VELA_DEBUG(this, "Cluster store has not answered a publish within %1 ms; answering the server",
                kPublishAnswerWait.count());
        })
{
    m_directory->setStatusHandler(
        [this](cluster::ClusterStatus status)
        {
            if (status.reachable)
            {
                VELA_INFO(this, "Cluster store is reachable; instance %1 is published", m_settings.instanceId);
                return;
            }
            VELA_WARNING(this, "Cluster instance %1 is %2", m_settings.instanceId, status.text);
            // The inbox's connection to the same store may be as dead, without having been closed.
            m_bus->resubscribe("the store's other connection was lost");
            m_clientBinds->resubscribe("the store's other connection was lost");
        });
    m_directory->addRewriteHandler([binds = m_clientBinds.get()]() { binds->rewriteAll(); });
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

void ClusterNode::setMessageHandler(cluster::ClusterBus::MessageHandler handler)
{
    m_messageHandler = std::move(handler);
}

void ClusterNode::start()
{
    m_directory->start();
    m_clientBinds->start();
    if (!m_messageHandler)
    {
        m_messageHandler =
            [this](cluster::ClusterMessage message)
            {
                VELA_DEBUG(this, "Cluster %1 for session %2 from %3 not handled on this instance",
                    cluster::toString(message.type), QString::fromUtf8(message.sessionId.toHex()),
                    message.from);
            };
    }
    m_bus->start(std::move(m_messageHandler));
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
    m_clientBinds->pleaseStopSync();
    m_directory->pleaseStopSync(); //< answers every publish still waiting for the store
    // The directory answered them all; the entries go (a handler never runs twice).
    m_publishWaits.stop();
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

ListeningPeerData ClusterNode::peerDataOf(const cluster::ClusterRegistration& registration)
{
    ListeningPeerData data;
    data.isLocal = false;
    data.isListening = registration.isListening;
    data.hostName = registration.hostName();
    data.connectionMethods = static_cast<api::ConnectionMethods>(registration.connectionMethods);
    for (const QString& endpoint: registration.endpoints)
    {
        // Checked when read back from the store; a value that does not read is left out all the same.
        if (SocketAddress::isValidText(endpoint))
            data.endpoints.emplace_back(endpoint);
    }
    return data;
}

void ClusterNode::publish(
    const MediaserverData& key, const ListeningPeerData& data, PublishHandler handler)
{
    if (!handler)
        return m_directory->publish(registrationOf(key, data));

    auto pending = std::make_shared<cluster::AnswerDeadlines::Pending>();
    pending->handler = std::move(handler);
    m_directory->publish(registrationOf(key, data),
        [pending](bool written) { pending->answer(written); });
    // Dropped once the directory has stopped: it answers the publish then.
    m_directory->post([this, pending]() { m_publishWaits.watch(pending); });
}

void ClusterNode::unpublish(const MediaserverData& key)
{
    m_directory->unpublish(key.systemId, key.serverId);
}

} // namespace vela::hpm
