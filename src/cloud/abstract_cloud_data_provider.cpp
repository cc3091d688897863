#include "abstract_cloud_data_provider.h"

#include <stdexcept>
#include <utility>

#include "src/cloud/cloud_data_provider.h"

namespace vela::hpm {

namespace {

/** The process-wide factory function; empty means the default provider. */
AbstractCloudDataProviderFactory::FactoryFunc& factoryFunc()
{
    // Constructed on first use, so code that runs during static initialization can already install
    // a function.
    static AbstractCloudDataProviderFactory::FactoryFunc func;
    return func;
}

} // namespace

// Leaves id empty, for records stored in a map under their id.
AbstractCloudDataProvider::System::System(QByteArray authKey, bool mediatorEnabled):
    authKey(std::move(authKey)),
    mediatorEnabled(mediatorEnabled)
{
}

AbstractCloudDataProvider::System::System(QByteArray id, QByteArray authKey, bool mediatorEnabled):
    id(std::move(id)),
    authKey(std::move(authKey)),
    mediatorEnabled(mediatorEnabled)
{
}

// Leaves the key out, so a lookup result can be logged as it is.
std::ostream& operator<<(std::ostream& stream, const boost::optional<AbstractCloudDataProvider::System>& system)
{
    if (!system)
        return stream << "boost::none";
    return stream << "System(" << "mediatorEnabled=" << (system->mediatorEnabled ? 1 : 0) << ")";
}

std::unique_ptr<AbstractCloudDataProvider> AbstractCloudDataProviderFactory::create(
    const boost::optional<QUrl>& cdbUrl,
    const std::string& user,
    const std::string& password,
    std::chrono::milliseconds updateInterval,
    std::chrono::milliseconds startTimeout)
{
    // An empty std::function tests false, which selects the default below.
    if (const auto& func = factoryFunc())
        return func(cdbUrl, user, password, updateInterval, startTimeout);
    return createCloudDbProvider(cdbUrl, user, password, updateInterval, startTimeout);
}

AbstractCloudDataProviderFactory::FactoryFunc AbstractCloudDataProviderFactory::setFactoryFunc(FactoryFunc func)
{
    // Moved out before the assignment, so the caller can pass the result back later to restore the
    // earlier function.
    auto previous = std::move(factoryFunc());
    factoryFunc() = std::move(func);
    return previous;
}

// The default provider: the one that polls the cloud database service.
std::unique_ptr<AbstractCloudDataProvider> AbstractCloudDataProviderFactory::createCloudDbProvider(
    const boost::optional<QUrl>& cdbUrl,
    const std::string& user,
    const std::string& password,
    std::chrono::milliseconds updateInterval,
    std::chrono::milliseconds startTimeout)
{
    return std::make_unique<CloudDataProvider>(cdbUrl, user, password, updateInterval, startTimeout);
}

AbstractCloudDataProvider::Health AbstractCloudDataProvider::health() const
{
    return Health();
}

QString toString(AbstractCloudDataProvider::Health::State state)
{
    using State = AbstractCloudDataProvider::Health::State;
    switch (state)
    {
        case State::local: return QStringLiteral("local");
        case State::starting: return QStringLiteral("starting");
        case State::ok: return QStringLiteral("ok");
        case State::failing: return QStringLiteral("failing");
    }
    return QStringLiteral("unknown");
}

} // namespace vela::hpm
