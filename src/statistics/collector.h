#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "platform/utils/db/async_sql_query_executor.h"
#include "src/process/settings.h"
#include "src/statistics/abstract_collector.h"
#include "src/statistics/dao/abstract_data_object.h"

namespace vela::hpm::stats {

/**
 * Writes records to the database in batches, many to a transaction, and tells each record's
 * handler once its transaction has committed (or failed).
 *
 * - One batch is in flight at a time: while the database works on it, the next records gather,
 *   and the next transaction takes up to stats/maxRecordsPerTransaction of them, as it starts on
 *   the database's thread. A transaction of fewer than kCommitDelayBelowRecords records first
 *   waits stats/commitDelayUs for more to join it (a group commit), when at least
 *   kCommitDelayAfterRecords records came while the transaction before it ran (else the senders
 *   wait for that commit, or come too seldom, and the delay would gather nothing):
 *   fewer, larger transactions take far less of the cores the sessions need. A single session
 *   thus waits for at most one transaction and one commit delay before its own.
 * - A batch that fails is written again with each record under a savepoint of its own, so that a
 *   bad record fails alone; the records that still fail are reported failed (warning, counted).
 * - At most stats/maxQueuedRecords records wait for the database; further records are held back
 *   (they and their handlers wait, nothing is dropped) until there is room. Each record belongs
 *   to a session that waits for it, so the sessions bound what is held back.
 * - With statistics disabled (stats/enabled false) nothing is stored: handlers get `disabled` at
 *   once, and that is logged once.
 *
 * Destruction waits until every record handed over has its outcome: nothing is lost on a clean
 * stop.
 */
class Collector: public AbstractCollector
{
public:
    /** `executor` must outlive the collector. */
    Collector(const conf::Statistics& settings, vela::utils::db::AsyncSqlQueryExecutor* executor);
    ~Collector() override;

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void saveConnectSessionStatistics(ConnectSession data, SaveHandler handler = nullptr) override;

    /** The data object the records go to (tests read the in-memory one). */
    dao::AbstractDataObject& dataObject();

    struct Counters
    {
        std::uint64_t stored = 0; //< records committed
        std::uint64_t failed = 0; //< records lost to a failed write
        std::uint64_t transactions = 0; //< transactions that committed
        std::uint64_t heldBack = 0; //< records that found the queue full
        std::uint64_t waiting = 0; //< records waiting for the database now (queued or held back)
        bool lastBatchFailed = false; //< some record of the latest transaction was not stored
    };
    Counters counters() const;

private:
    struct Pending
    {
        ConnectSession record;
        SaveHandler handler;
    };

    /** The records of one transaction and their handlers, in the same order. */
    struct Batch
    {
        std::vector<ConnectSession> records;
        std::vector<SaveHandler> handlers;
        /** Taken from the queue under the mutex, moved into the two above without it. */
        std::deque<Pending> taken;
    };

    /**
     * A transaction waits for more records (the commit delay) only while it has fewer than this:
     * from there on its own cost is spread over enough rows.
     */
    static constexpr std::size_t kCommitDelayBelowRecords = 64;
    /** ...and only after a transaction during which at least this many records came. */
    static constexpr std::size_t kCommitDelayAfterRecords = 8;

    /** Starts batches while none is in flight and records wait. Call with m_mutex locked. */
    void pump(std::unique_lock<std::mutex>& lock);
    /**
     * Takes queued records into `batch->taken` (up to stats/maxRecordsPerTransaction in the
     * batch), the whole queue at once when it fits, and moves held-back ones into the queue as
     * room comes. Call with m_mutex locked; then settle() the batch without it.
     */
    void takeQueued(Batch* batch);
    /** Moves the taken records and handlers into the batch's lists. Without m_mutex. */
    static void settle(Batch* batch);
    /** On the database's thread, as the batch's transaction starts: see the class comment. */
    void gatherMore(Batch* batch);
    /** Hands one batch to the executor; `isolated`: each record under a savepoint of its own. */
    void write(std::shared_ptr<Batch> batch, bool isolated);
    void onWritten(
        std::shared_ptr<Batch> batch,
        bool isolated,
        vela::utils::db::DBResult result,
        const std::vector<bool>& stored);

    /** Copy of the statistics settings group. */
    const conf::Statistics m_settings;
    /** Runs the writes; owned by the instance controller. */
    vela::utils::db::AsyncSqlQueryExecutor* const m_executor;
    /** Where the records go; created by dao::DataObjectFactory, owned. */
    std::unique_ptr<dao::AbstractDataObject> m_dataObject;

    mutable std::mutex m_mutex; //< guards the members below
    std::condition_variable m_idle; //< signalled when a batch ends
    std::deque<Pending> m_queue; //< waiting for the database; at most maxQueuedRecords
    std::deque<Pending> m_heldBack; //< found m_queue full; move up as room frees
    bool m_batchInFlight = false; //< a batch is with the executor
    bool m_pumping = false; //< a thread runs pump(); others leave the work to it
    /**
     * Records that came while the last transaction was with the database. They come from
     * sessions that do not wait for it: when a few came, waiting the commit delay gathers more.
     * Sessions that all wait for the last commit (none came meanwhile) bring nothing while the
     * delay runs, and at a low rate the delay would only hold answers back.
     */
    std::atomic<std::size_t> m_recordsDuringTransaction{0};
    Counters m_counters; //< see counters()
};

} // namespace vela::hpm::stats
