#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include "platform/cdb/connection_factory.h"
#include "platform/utils/metrics/metrics.h"
#include "platform/utils/mutex.h"
#include "platform/utils/timer_guard.h"
#include "src/cloud/abstract_cloud_data_provider.h"

namespace vela::hpm {

/**
 * The cloud systems and their keys, polled from the cloud database service and answered from
 * memory. The first fetch starts in the constructor; each completion (success or failure) arms the
 * next fetch on the process-wide TimerManager after the update interval. A failed fetch keeps the
 * systems of the last successful one. Keys never reach the log.
 *
 * At most one fetch is in flight: refresh() during a fetch makes another one start as soon as it
 * completes. The first failure after the start or after a success is a warning at once (servers
 * are refused until a fetch succeeds); further failures are logged at debug level within the
 * start time-out and as errors afterwards, rate-limited. The first success, and the first after
 * failures, is an info line with the number of systems.
 */
class CloudDataProvider: public AbstractCloudDataProvider
{
public:
    static constexpr std::chrono::milliseconds DEFAULT_UPDATE_INTERVAL{300'000};

    CloudDataProvider(
        const boost::optional<QUrl>& cdbUrl,
        const std::string& user,
        const std::string& password,
        std::chrono::milliseconds updateInterval,
        std::chrono::milliseconds startTimeout);
    /** Cancels the refresh timer and ends a fetch in flight; no timer is armed afterwards. */
    ~CloudDataProvider() override;

    CloudDataProvider(const CloudDataProvider&) = delete;
    CloudDataProvider& operator=(const CloudDataProvider&) = delete;

    boost::optional<System> getSystem(const QByteArray& systemId) const override;
    /** Loaded once a fetch has succeeded. */
    FetchStatistics fetchStatistics() const override;

    /** Cancels the pending refresh timer and fetches now (or right after the fetch in flight). */
    bool refresh() override;

private:
    void updateSystemsAsync();
    void onSystemsFetched(
        vela::cdb::api::ResultCode resultCode,
        std::vector<vela::cdb::api::SystemData> systems);

    const std::chrono::milliseconds m_updateInterval; //< from one completion to the next fetch
    const std::chrono::steady_clock::time_point m_startTime; //< construction time
    const std::chrono::milliseconds m_startTimeout; //< failures within it are logged at debug level
    mutable vela::utils::KwMutex m_mutex; //< guards the cache, the terminated flag and the timer guard
    std::map<QByteArray, System> m_systems; //< system id (byte by byte) -> system of the last good fetch
    bool m_terminated = false; //< set by the destructor: no timer is armed any more
    bool m_fetchInFlight = false; //< a list request has been made and has not completed
    bool m_fetchAgain = false; //< refresh() came during a fetch: the next one starts at its completion
    int m_failuresInRow = 0; //< failed fetches since the last success (or the start)
    bool m_everFetched = false; //< a fetch has succeeded
    vela::utils::TimerGuard m_timerGuard; //< the pending refresh timer
    std::unique_ptr<vela::cdb::api::ConnectionFactory> m_connectionFactory; //< owned
    std::unique_ptr<vela::cdb::api::Connection> m_connection; //< owned; moved out by the destructor
    vela::utils::metrics::Counter m_fetches; //< fetches completed
    vela::utils::metrics::Counter m_fetchFailures; //< fetches that failed
    vela::utils::metrics::Gauge m_lastSuccessUtcMs; //< 0 until a fetch succeeds
};

} // namespace vela::hpm
