#include "src/statistics/collector.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/utils/log/log.h"
#include "platform/utils/log/rate_limited_log.h"
#include "src/statistics/dao/data_object_factory.h"

namespace vela::hpm::stats {

namespace {

vela::utils::log::RateLimitedKind kFailedWrites("failed statistics writes");
vela::utils::log::RateLimitedKind kHeldBack("held back statistics records");

} // namespace

using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;

Collector::Collector(
    const conf::Statistics& settings,
    vela::utils::db::AsyncSqlQueryExecutor* executor)
    :
    m_settings(settings),
    m_executor(executor),
    m_dataObject(dao::DataObjectFactory::create())
{
    if (!m_settings.enabled)
        VELA_INFO(this, "Connect session statistics are disabled; records are not stored");
}

Collector::~Collector()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t pending = m_queue.size() + m_heldBack.size() + (m_batchInFlight ? 1 : 0);
    if (pending > 0)
    {
        VELA_DEBUG(this, "Waiting for %1 queued connect session statistics save(s) to complete",
            static_cast<qulonglong>(pending));
    }
    // Queued and held-back records are still written, not dropped, so destruction takes as long as
    // the database needs. The executor must keep completing updates until then, because its
    // callbacks use this object.
    m_idle.wait(lock,
        [this]() { return !m_batchInFlight && m_queue.empty() && m_heldBack.empty(); });
    lock.unlock();
    m_dataObject.reset();
}

void Collector::saveConnectSessionStatistics(ConnectSession data, SaveHandler handler)
{
    if (!m_settings.enabled)
    {
        VELA_VERBOSE(this, "Dropping connect session statistics of session %1: statistics are disabled",
            data.sessionId);
        if (handler)
            handler(SaveOutcome::disabled);
        return;
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    Pending pending{std::move(data), std::move(handler)};
    if (m_queue.size() < m_settings.maxQueuedRecords)
    {
        m_queue.push_back(std::move(pending));
    }
    else
    {
        if (m_heldBack.empty())
        {
            // The database falls behind the session rate: say so, a few lines a second at most.
            VELA_LOG_LIMITED(kHeldBack, vela::utils::log::Level::warning, this,
                "%1 connect session statistics records wait for the database; further records "
                "and their sessions' answers are held back (%2 held back since start)",
                static_cast<qulonglong>(m_queue.size()), static_cast<qulonglong>(m_counters.heldBack + 1));
        }
        m_heldBack.push_back(std::move(pending));
        ++m_counters.heldBack;
    }
    pump(lock);
}

dao::AbstractDataObject& Collector::dataObject()
{
    return *m_dataObject;
}

Collector::Counters Collector::counters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Counters counters = m_counters;
    counters.waiting = m_queue.size() + m_heldBack.size();
    return counters;
}

void Collector::pump(std::unique_lock<std::mutex>& lock)
{
    // The thread that pumps sees every change made meanwhile: the state is checked under the
    // mutex each time round. A completion that runs inline (executor stopped) lands here again
    // and leaves the next batch to the loop instead of recursing.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_batchInFlight && !m_queue.empty())
    {
        auto batch = std::make_shared<Batch>();
        takeQueued(batch.get());
        m_batchInFlight = true;
        lock.unlock();
        settle(batch.get());
        write(std::move(batch), /*isolated*/ false);
        lock.lock();
    }
    m_pumping = false;
}

void Collector::write(std::shared_ptr<Batch> batch, bool isolated)
{
    auto stored = std::make_shared<std::vector<bool>>();
    m_executor->executeUpdate(
        [this, batch, stored, isolated](QueryContext* queryContext)
        {
            if (!isolated)
                gatherMore(batch.get());
            return m_dataObject->saveAll(queryContext, batch->records, isolated ? stored.get() : nullptr);
        },
        [this, batch, stored, isolated](QueryContext* /*queryContext*/, DBResult result)
        {
            onWritten(batch, isolated, result, *stored);
        });
}

void Collector::gatherMore(Batch* batch)
{
    // The transaction is about to start: the records that came since the batch was formed, and
    // during the commit delay when the batch is small, go with it.
    if (m_settings.commitDelay > std::chrono::microseconds::zero()
        && batch->records.size() < kCommitDelayBelowRecords
        && m_recordsDuringTransaction.load(std::memory_order_relaxed) >= kCommitDelayAfterRecords)
    {
        std::this_thread::sleep_for(m_settings.commitDelay);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        takeQueued(batch);
    }
    settle(batch);
}

void Collector::takeQueued(Batch* batch)
{
    // The I/O threads append to the queue under the same mutex: it is held for a swap when the
    // whole queue fits, not for moving record after record.
    const std::size_t inBatch = batch->records.size() + batch->taken.size();
    const std::size_t room = m_settings.maxRecordsPerTransaction > inBatch
        ? m_settings.maxRecordsPerTransaction - inBatch
        : 0;
    if (batch->taken.empty() && m_queue.size() <= room)
    {
        batch->taken.swap(m_queue);
    }
    else
    {
        for (std::size_t i = 0; i < room && !m_queue.empty(); ++i)
        {
            batch->taken.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
    }
    while (!m_heldBack.empty() && m_queue.size() < m_settings.maxQueuedRecords)
    {
        m_queue.push_back(std::move(m_heldBack.front()));
        m_heldBack.pop_front();
    }
}

void Collector::settle(Batch* batch)
{
    batch->records.reserve(batch->records.size() + batch->taken.size());
    batch->handlers.reserve(batch->handlers.size() + batch->taken.size());
    for (Pending& pending: batch->taken)
    {
        batch->records.push_back(std::move(pending.record));
        batch->handlers.push_back(std::move(pending.handler));
    }
    batch->taken.clear();
}

void Collector::onWritten(
    std::shared_ptr<Batch> batch,
    bool isolated,
    DBResult result,
    const std::vector<bool>& stored)
{
    {
        // Before the handlers run: what their sessions send next does not count.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordsDuringTransaction.store(m_queue.size() + m_heldBack.size(), std::memory_order_relaxed);
    }
    if (result != DBResult::success && result != DBResult::cancelled && !isolated)
    {
        // Find the records that fail: each goes in under a savepoint of its own. The batch stays
        // in flight meanwhile.
        VELA_DEBUG(this, "Writing %1 connect session statistics records failed (%2); writing them one by one",
            static_cast<qulonglong>(batch->records.size()), vela::utils::db::toString(result));
        write(std::move(batch), /*isolated*/ true);
        return;
    }

    std::size_t failed = 0;
    const std::size_t count = batch->records.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        const bool ok = result == DBResult::success && (!isolated || (i < stored.size() && stored[i]));
        if (!ok)
            ++failed;
        if (batch->handlers[i])
            batch->handlers[i](ok ? SaveOutcome::stored : SaveOutcome::failed);
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    m_counters.stored += count - failed;
    m_counters.failed += failed;
    m_counters.lastBatchFailed = failed > 0;
    const std::uint64_t failedInAll = m_counters.failed;
    lock.unlock();

    // Never silent, never a flood: a database that fails every write gives a few lines a second.
    if (result == DBResult::cancelled)
    {
        VELA_LOG_LIMITED(kFailedWrites, vela::utils::log::Level::warning, this,
            "Connect session statistics record was not stored: the database is not running "
            "(%1 record(s) of this write; %2 not stored since start)",
            static_cast<qulonglong>(count), static_cast<qulonglong>(failedInAll));
    }
    else if (failed > 0)
    {
        VELA_LOG_LIMITED(kFailedWrites, vela::utils::log::Level::warning, this,
            "%1 of %2 connect session statistics records were not stored (%3; %4 not stored since start)",
            static_cast<qulonglong>(failed), static_cast<qulonglong>(count),
            vela::utils::db::toString(result), static_cast<qulonglong>(failedInAll));
    }

    lock.lock();
    if (result == DBResult::success)
        ++m_counters.transactions;
    m_batchInFlight = false;
    batch.reset();
    pump(lock);
    if (!m_batchInFlight)
        m_idle.notify_all();
}

} // namespace vela::hpm::stats
