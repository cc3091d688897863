/*
 * Answers system lookups from a mutex-guarded map that addSystem() fills, with no fetching or
 * expiry. The stub keeps no systems and takes no lock of its own: it passes lookups and health
 * queries to the provider it was given.
 */
#include "local_cloud_data_provider.h"

#include <utility>

namespace vela::hpm {

void LocalCloudDataProvider::addSystem(QByteArray systemId, AbstractCloudDataProvider::System system)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_systems.emplace(std::move(systemId), std::move(system));
}

boost::optional<AbstractCloudDataProvider::System> LocalCloudDataProvider::getSystem(
    const QByteArray& systemId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_systems.find(systemId);
    if (it == m_systems.end())
        return boost::none;
    return it->second;
}

CloudDataProviderStub::CloudDataProviderStub(AbstractCloudDataProvider* target):
    m_target(target)
{
}

boost::optional<AbstractCloudDataProvider::System> CloudDataProviderStub::getSystem(
    const QByteArray& systemId) const
{
    return m_target->getSystem(systemId);
}

AbstractCloudDataProvider::Health LocalCloudDataProvider::health() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the count is set; the other fields keep their defaults.
    Health health;
    health.systemCount = m_systems.size();
    return health;
}

AbstractCloudDataProvider::Health CloudDataProviderStub::health() const
{
    // A null target yields a default Health.
    return m_target ? m_target->health() : Health();
}

} // namespace vela::hpm
