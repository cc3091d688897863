#pragma once

#include <cstdint>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace vela::hpm {

/**
 * Source of the cloud systems and their authentication keys. Lookups are answered from memory and
 * are safe from any thread.
 */
class AbstractCloudDataProvider
{
public:
    /** One cloud system. */
    class System
    {
    public:
        QByteArray id; //< the cloud system id (empty in records whose id is the key of a map)
        QByteArray authKey; //< key of the STUN message integrity of the system's servers
        bool mediatorEnabled = false; //< whether the system may use the mediator (travels with the record)

        System() = default;
        System(QByteArray authKey, bool mediatorEnabled);
        System(QByteArray id, QByteArray authKey, bool mediatorEnabled);
    };

    /** What a provider that fetches its systems from elsewhere has done so far. */
    struct FetchStatistics
    {
        std::uint64_t fetches = 0; //< fetches completed, failed ones included
        std::uint64_t failures = 0; //< fetches that failed
        /** When the last successful fetch completed, milliseconds since the Unix epoch; 0: never. */
        std::int64_t lastSuccessUtcMs = 0;
        /** A system list has been loaded: lookups answer from it. */
        bool loaded = true;
    };

    virtual ~AbstractCloudDataProvider() = default;

    /** The system with that id, or none. */
    virtual boost::optional<System> getSystem(const QByteArray& systemId) const = 0;

    /** Any thread. A provider that holds its systems itself has fetched nothing and is loaded. */
    virtual FetchStatistics fetchStatistics() const { return FetchStatistics(); }

    /**
     * Fetches the systems again now rather than at the next refresh (an operator's SIGHUP).
     * Returns at once; false when the provider has nothing to fetch from (the default).
     */
    virtual bool refresh() { return false; }
};

/** "boost::none", or "System(mediatorEnabled=0|1)". The authentication key is never written. */
std::ostream& operator<<(std::ostream& stream, const boost::optional<AbstractCloudDataProvider::System>& system);

/** Creates the cloud data provider of the process; the test harness can replace what it makes. */
class AbstractCloudDataProviderFactory
{
public:
    using FactoryFunc = std::function<std::unique_ptr<AbstractCloudDataProvider>(
        const boost::optional<QUrl>& cdbUrl,
        const std::string& user,
        const std::string& password,
        std::chrono::milliseconds updateInterval,
        std::chrono::milliseconds startTimeout)>;

    AbstractCloudDataProviderFactory() = delete;

    /** What the installed function returns, or the provider polling the cloud database. */
    static std::unique_ptr<AbstractCloudDataProvider> create(
        const boost::optional<QUrl>& cdbUrl,
        const std::string& user,
        const std::string& password,
        std::chrono::milliseconds updateInterval,
        std::chrono::milliseconds startTimeout);

    /**
     * Installs `func` and returns the function installed before (empty if none). An empty `func`
     * restores the default. Not locked: set it before the mediator starts.
     */
    static FactoryFunc setFactoryFunc(FactoryFunc func);

private:
    /** The default of create(): the provider that polls the cloud database service. */
    static std::unique_ptr<AbstractCloudDataProvider> createCloudDbProvider(
        const boost::optional<QUrl>& cdbUrl,
        const std::string& user,
        const std::string& password,
        std::chrono::milliseconds updateInterval,
        std::chrono::milliseconds startTimeout);
};

} // namespace vela::hpm
