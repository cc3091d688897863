/*
 * Keeps an in-memory map of cloud systems current by fetching the whole list from the cloud
 * database again and again. Construction starts the first fetch; updateSystemsAsync() sends the
 * request, and onSystemsFetched() replaces the map or counts a failure, then either fetches again
 * at once or arms the timer that leads back to updateSystemsAsync(). getSystem() and health() read
 * the results under m_mutex, which the timer, client and calling threads share. Waiting for a
 * timer or for the connection happens with that mutex released, because the callbacks being waited
 * for take it themselves.
 */
#include "src/cloud/cloud_data_provider.h"

#include <utility>

#include <QtCore/QStringList>

#include "platform/utils/log/log.h"
#include "platform/utils/time.h"
#include "platform/utils/log/rate_limited_log.h"
#include "platform/utils/timer_manager.h"

namespace vela::hpm {

namespace {

vela::utils::log::RateLimitedKind kFetchFailures("system list fetch failures");

} // namespace

CloudDataProvider::CloudDataProvider(
    const boost::optional<QUrl>& cdbUrl,
    const std::string& user,
    const std::string& password,
    std::chrono::milliseconds updateInterval,
    std::chrono::milliseconds startTimeout)
    :
    m_updateInterval(updateInterval),
    m_startTime(std::chrono::steady_clock::now()),
    m_startTimeout(startTimeout),
    m_connectionFactory(vela::cdb::api::createConnectionFactory())
{
    // Holds until the first fetch completes, which changes it to ok or failing.
    m_health.state = Health::State::starting;
    if (cdbUrl)
    {
        // A user name and password written into the URL stay out of the log.
        VELA_ALWAYS(vela::utils::log::Tag::main(), "vela::cdb::api::ConnectionFactory set url %1",
            cdbUrl->toString(QUrl::RemoveUserInfo));
        m_connectionFactory->setCloudUrl(cdbUrl->toString().toUtf8().toStdString());
    }

    m_connection = m_connectionFactory->createConnection();
    m_connection->setCredentials(user, password);

    // Comes last because the request needs the connection and its credentials, and its completion
    // may run on another thread before the constructor returns. Until a fetch succeeds,
    // getSystem() finds nothing.
    updateSystemsAsync();
}

CloudDataProvider::~CloudDataProvider()
{
    std::unique_ptr<vela::cdb::api::Connection> connection;
    vela::utils::TimerGuard timerGuard;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        // Set under the mutex, so a completion that gets the lock later returns before arming a
        // timer, while the timer of one that got it earlier is taken over here.
        m_terminated = true;
        connection = std::move(m_connection);
        timerGuard = std::move(m_timerGuard);
    }
    // Waits for a refresh running on the timer thread, then for a completion running on the
    // client thread; neither can arm a timer any more.
    timerGuard.reset();
    // Follows the timer, since a refresh running there still uses the raw pointer it took from
    // m_connection.
    connection.reset();
}

boost::optional<AbstractCloudDataProvider::System> CloudDataProvider::getSystem(
    const QByteArray& systemId) const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    const auto it = m_systems.find(systemId);
    if (it == m_systems.end())
        return boost::none;
    // The copy is made while the lock is held, so the caller's record stays valid when the next
    // fetch clears the map.
    return it->second;
}

AbstractCloudDataProvider::FetchStatistics CloudDataProvider::fetchStatistics() const
{
    // The values are read one after another without m_mutex, so a fetch completing meanwhile may
    // show in only some of them.
    FetchStatistics statistics;
    statistics.fetches = m_fetches.value();
    statistics.failures = m_fetchFailures.value();
    statistics.lastSuccessUtcMs = m_lastSuccessUtcMs.value();
    statistics.loaded = statistics.lastSuccessUtcMs != 0;
    return statistics;
}

bool CloudDataProvider::refresh()
{
    vela::utils::TimerGuard pendingTimer;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        if (m_terminated)
            return false;
        // Left armed, the old timer could fire during or soon after the fetch started below and
        // cause one more.
        pendingTimer = std::move(m_timerGuard);
    }
    // Outside the lock: cancelling waits for a refresh that the timer is running right now.
    pendingTimer.reset();
    updateSystemsAsync();
    return true;
}

void CloudDataProvider::updateSystemsAsync()
{
    // The pointer is read under the lock (the destructor moves it out), the call made without it.
    // The connection stays alive: the destructor waits for this refresh before destroying it.
    vela::cdb::api::Connection* connection = nullptr;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        if (m_terminated)
            return;
        // One flag stands for any number of requests: three refresh() calls during a fetch lead to
        // one more fetch, not three.
        if (m_fetchInFlight)
        {
            m_fetchAgain = true;
            return;
        }
        m_fetchInFlight = true;
        connection = m_connection.get();
    }
    connection->systemManager()->getSystems(
        vela::cdb::api::SystemFilter(),
        [this](vela::cdb::api::ResultCode resultCode, std::vector<vela::cdb::api::SystemData> systems)
        {
            // Returning here skips the counters and the timer, so a shutdown is not recorded as a
            // failed fetch.
            if (resultCode == vela::cdb::api::ResultCode::interrupted)
                return; //< the destructor is destroying the connection
            onSystemsFetched(resultCode, std::move(systems));
        });
}

void CloudDataProvider::onSystemsFetched(
    vela::cdb::api::ResultCode resultCode,
    std::vector<vela::cdb::api::SystemData> systems)
{
    ++m_fetches;
    using vela::utils::log::Level;

    if (resultCode == vela::cdb::api::ResultCode::ok)
    {
        QStringList updated;
        int failuresBefore = 0;
        bool first = false;
        {
            vela::utils::KwMutexLocker lock(&m_mutex);
            // Clearing and refilling under one lock means a lookup sees the old list or the new
            // one, never a partly filled map. A system absent from the answer is gone afterwards.
            m_systems.clear();
            for (auto& system: systems)
            {
                // emplace keeps the first record of an id that occurs twice.
                m_systems.emplace(
                    QByteArray::fromStdString(system.id),
                    System(QByteArray::fromStdString(system.authKey), system.mediatorEnabled));
            }
            for (const auto& [id, system]: m_systems)
            {
                updated.push_back(QStringLiteral("%1(%2)").arg(
                    QString::fromUtf8(id),
                    system.mediatorEnabled ? QStringLiteral("true") : QStringLiteral("false")));
            }
            // Both exchanges read the old value while resetting it, to choose the log line below:
            // after two failures failuresBefore is 2, and the recovery line is written even if
            // this is the first success.
            failuresBefore = std::exchange(m_failuresInRow, 0);
            first = !std::exchange(m_everFetched, true);
            m_health.state = Health::State::ok;
            m_health.lastSuccess = std::chrono::system_clock::now();
        }
        if (failuresBefore > 0)
        {
            VELA_INFO(this, "The system list is fetched again after %1 failed attempt(s): %2 system(s)",
                failuresBefore, (int) systems.size());
        }
        else if (first)
        {
            VELA_INFO(this, "The system list is fetched: %1 system(s)", (int) systems.size());
        }
        // Set after the map is filled, so fetchStatistics() reports loaded only once lookups can
        // answer from the list.
        m_lastSuccessUtcMs.set(std::chrono::duration_cast<std::chrono::milliseconds>(vela::utils::utcTime().time_since_epoch()).count());
        VELA_DEBUG(this, "There is(are) %1 system(s) updated", (int) systems.size());
        VELA_VERBOSE(this, "Updated: %1", updated.join(QStringLiteral(", ")));
    }
    else
    {
        ++m_fetchFailures;
        int failuresInRow = 0;
        bool everFetched = false;
        {
            // The values are copied out so that the logging below runs without the lock.
            vela::utils::KwMutexLocker lock(&m_mutex);
            failuresInRow = ++m_failuresInRow;
            everFetched = m_everFetched;
            m_health.state = Health::State::failing;
            m_health.lastFailure = std::chrono::system_clock::now();
            m_health.lastError = QString::fromStdString(m_connectionFactory->toString(resultCode));
        }
        const QString reason = vela::utils::log::toLogString(m_connectionFactory->toString(resultCode));
        if (failuresInRow == 1)
        {
            // Whatever the start time-out says: until a fetch succeeds, servers of systems not
            // fetched yet are refused, and the operator must hear of it.
            VELA_WARNING(this, "Error: %1. The system list cannot be fetched from the cloud database; %2; "
                "next attempt in %3 s",
                reason,
                everFetched
                    ? QStringLiteral("the systems of the last successful fetch are kept")
                    : QStringLiteral("requests of servers are refused (\"System could not be found\") "
                        "until a fetch succeeds"),
                (qint64) std::chrono::duration_cast<std::chrono::seconds>(m_updateInterval).count());
        }
        else
        {
            // Reached from the second failure in a row on. With an interval of 300 s and a start
            // time-out of 400 s, quick failures at about 0, 300 and 600 s are logged as a warning,
            // at debug level and as an error.
            const auto level = std::chrono::steady_clock::now() - m_startTime <= m_startTimeout
                ? Level::debug
                : Level::error;
            VELA_LOG_LIMITED(kFetchFailures, level, this, "Error: %1 (%2 failed fetches in a row)",
                reason, failuresInRow);
        }
    }

    vela::utils::TimerGuard previousGuard;
    bool fetchAgain = false;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        // Must precede the updateSystemsAsync() call below, which would otherwise take this fetch
        // as still running, set m_fetchAgain and return, ending the chain.
        m_fetchInFlight = false;
        if (m_terminated)
            return;
        fetchAgain = std::exchange(m_fetchAgain, false);
        // No timer is needed when another fetch follows at once, since the completion of that
        // fetch arms one.
        if (!fetchAgain)
        {
            auto* timerManager = vela::utils::TimerManager::instance();
            if (!timerManager)
            {
                // The periodic chain ends here, but m_fetchInFlight is already false, so refresh()
                // can still start a fetch.
                VELA_ERROR(this, "No timer manager is running: the system list will not be refreshed");
                return;
            }
            previousGuard = std::move(m_timerGuard);
            m_timerGuard = timerManager->addTimer(m_updateInterval, [this]() { updateSystemsAsync(); });
        }
    }
    if (fetchAgain)
    {
        VELA_DEBUG(this, "A refresh was asked for during the fetch: fetching again");
        updateSystemsAsync();
        return;
    }
    // The previous timer has fired (it started this fetch); releasing it outside the lock never
    // waits while holding the mutex.
    VELA_VERBOSE(this, "Next update of the system list in %1 ms", (qint64) m_updateInterval.count());
}

AbstractCloudDataProvider::Health CloudDataProvider::health() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    // The count is filled into the copy from the map as it is now. An id received twice counts
    // once, as the map holds it once.
    Health health = m_health;
    health.systemCount = m_systems.size();
    return health;
}

} // namespace vela::hpm
