/*
 * Wires the STUN side's components together and, when clustering is enabled, links them to the
 * other instances. Components receive pointers to ones built earlier, so the member order in the
 * class is also the dependency order. Removing a server from the pool unpublishes it through the
 * node, while bus messages travel from the node to the forwarding object. Shutdown goes through
 * stop(), which the destructor calls too.
 */
#include "controller.h"

#include <chrono>

#include "platform/utils/log/log.h"

namespace vela::hpm {

namespace {

std::unique_ptr<AbstractCloudDataProvider> createCloudDataProvider(const conf::Settings& settings)
{
    const conf::CloudDb& cloudDb = settings.cloudDB();
    if (!cloudDb.runWithCloud)
        return nullptr;

    // Both counts are multiplied by 1000 to give milliseconds, so an interval with a count of 5 is
    // passed as 5000 ms.
    return AbstractCloudDataProviderFactory::create(
        cloudDb.url,
        cloudDb.user.toStdString(), //< UTF-8
        cloudDb.password.toStdString(),
        std::chrono::milliseconds(cloudDb.updateInterval.count() * 1000),
        std::chrono::milliseconds(cloudDb.startTimeout.count() * 1000));
}

} // namespace

Controller::Controller(const conf::Settings& settings, vela::stun::MessageDispatcher* dispatcher):
    Controller(settings, dispatcher, settings.cluster())
{
}

// The node's condition reads enabled() before the settings are moved from, and the registrator
// then gets either that node or null.
Controller::Controller(const conf::Settings& settings, vela::stun::MessageDispatcher* dispatcher,
    cluster::ClusterSettings cluster):
    m_statsManager(settings),
    m_cloudDataProvider(createCloudDataProvider(settings)),
    m_mediaserverEndpointTester(m_cloudDataProvider.get(), dispatcher,
        EndpointCheckLimits::fromSettings(settings), ReplayMemoryLimits::fromSettings(settings)),
    m_clusterNode(cluster.enabled() ? std::make_unique<ClusterNode>(std::move(cluster)) : nullptr),
    m_peerRegistrator(settings, m_cloudDataProvider.get(), dispatcher, &m_listeningPeerPool,
        m_clusterNode.get()),
    m_holePunchingProcessor(
        settings,
        m_cloudDataProvider.get(),
        dispatcher,
        &m_listeningPeerPool,
        &m_statsManager.collector())
{
    if (!m_cloudDataProvider)
        VELA_ALWAYS(this, "STUN Server is running without cloud (debug mode)");
    if (m_clusterNode)
    {
        ClusterNode* node = m_clusterNode.get();
        m_listeningPeerPool.setRemovalHandler(
            [node](const MediaserverData& key) { node->unpublish(key); });
        m_forwarding = std::make_unique<ClusterForwarding>(
            settings, node, &m_listeningPeerPool, &m_holePunchingProcessor);
        m_holePunchingProcessor.setForwarding(m_forwarding.get());
        node->setMessageHandler(
            [forwarding = m_forwarding.get()](cluster::ClusterMessage message)
            {
                forwarding->onMessage(std::move(message));
            });
        // Comes last because start() moves the message handler into the bus: one set afterwards
        // would not reach it, and the first message needs the forwarding in place.
        node->start();
    }
}

Controller::~Controller()
{
    // Sessions first: a forwarded one calls into m_forwarding, which goes before the processor.
    stop();
}

PeerRegistrator& Controller::listeningPeerRegistrator()
{
    return m_peerRegistrator;
}

ListeningPeerPool& Controller::listeningPeerPool()
{
    return m_listeningPeerPool;
}

const HolePunchingProcessor& Controller::holePunchingProcessor() const
{
    return m_holePunchingProcessor;
}

HolePunchingProcessor& Controller::holePunchingProcessor()
{
    return m_holePunchingProcessor;
}

bool Controller::refreshCloudData()
{
    return m_cloudDataProvider && m_cloudDataProvider->refresh();
}

// Sessions stop while the node is still running. Calling this again, as the destructor does after
// an explicit stop, leaves an already stopped node alone.
void Controller::stop()
{
    m_holePunchingProcessor.stop();
    if (m_clusterNode)
        m_clusterNode->stop();
}

} // namespace vela::hpm
