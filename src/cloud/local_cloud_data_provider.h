#pragma once

#include <map>
#include <mutex>

#include "src/cloud/abstract_cloud_data_provider.h"

namespace vela::hpm {

/** Systems added directly by their owner (the test harness); no cloud database involved. */
class LocalCloudDataProvider: public AbstractCloudDataProvider
{
public:
    /** Adds the system under `systemId`; an id that is already present keeps its first record. */
    void addSystem(QByteArray systemId, AbstractCloudDataProvider::System system);

    boost::optional<System> getSystem(const QByteArray& systemId) const override;
    /** State::local with the number of systems added. */
    Health health() const override;

private:
    mutable std::mutex m_mutex; //< guards m_systems
    std::map<QByteArray, System> m_systems; //< system id (compared byte by byte) -> record as added
};

/** Forwards lookups to a provider owned by someone else, which must outlive the stub. */
class CloudDataProviderStub: public AbstractCloudDataProvider
{
public:
    explicit CloudDataProviderStub(AbstractCloudDataProvider* target);

    boost::optional<System> getSystem(const QByteArray& systemId) const override;
    Health health() const override;

private:
    AbstractCloudDataProvider* m_target; //< not owned
};

} // namespace vela::hpm
