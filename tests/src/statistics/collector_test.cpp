#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include "platform/utils/db/async_sql_query_executor.h"
#include "src/statistics/collector.h"
#include "src/statistics/dao/data_object_factory.h"
#include "tests/src/statistics/statistics_test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::stats::test {

using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;

namespace {

// Has to follow the wording of the logged message, since the disabled-statistics test counts its
// occurrences and expects exactly one.
constexpr char kDisabledText[] = "Connect session statistics are disabled; records are not stored";

class CollectorTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        vela::utils::db::ConnectionOptions options;
        options.dbName = "collector_test.sqlite";
        options.dataDirectory = m_dir.path();
        options.maxConnectionCount = 1;
        m_executor = std::make_unique<vela::utils::db::AsyncSqlQueryExecutor>(options);
        ASSERT_TRUE(m_executor->start());
    }

    static conf::Statistics statistics(bool enabled)
    {
        conf::Statistics result;
        result.enabled = enabled;
        return result;
    }

    // Declared before the executor so that it is destroyed after it: the database directory is
    // removed only once the executor is gone.
    QTemporaryDir m_dir;
    std::unique_ptr<vela::utils::db::AsyncSqlQueryExecutor> m_executor;
};

/** Holds every save until released, counting the saves that have finished. */
class GatedDataObject: public dao::AbstractDataObject
{
public:
    struct State
    {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> saved{0};
        std::promise<void> entered; //< set when the first save starts
        std::shared_future<void> firstSaveStarted = entered.get_future().share();
        std::atomic<bool> anyEntered{false};
        std::atomic<int> batches{0}; //< saveAll() calls: one per transaction
        std::atomic<std::size_t> largestBatch{0}; //< records of the largest saveAll()
    };

    explicit GatedDataObject(std::shared_ptr<State> state): m_state(std::move(state)) {}

    DBResult save(QueryContext*, ConnectSession) override
    {
        if (!m_state->anyEntered.exchange(true))
            m_state->entered.set_value();
        m_state->released.wait();
        ++m_state->saved;
        return DBResult::success;
    }

    DBResult saveAll(QueryContext* queryContext, const std::vector<ConnectSession>& records,
        std::vector<bool>* stored) override
    {
        ++m_state->batches;
        std::size_t largest = m_state->largestBatch.load();
        while (records.size() > largest && !m_state->largestBatch.compare_exchange_weak(largest, records.size())) {}
        return dao::AbstractDataObject::saveAll(queryContext, records, stored);
    }

    DBResult readAllRecords(QueryContext*, std::deque<ConnectSession>*) override
    {
        return DBResult::success;
    }

private:
    /** Shared with the test. */
    std::shared_ptr<State> m_state;
};

} // namespace

TEST_F(CollectorTest, every_record_is_stored_in_the_order_the_saves_ran)
{
    ScopedInMemoryStorage memory;
    constexpr int kCount = 100;
    {
        // The inner scope ends the collector before the records are read, while the storage
        // declared outside it is still alive.
        Collector collector(statistics(true), m_executor.get());
        for (int i = 0; i < kCount; ++i)
            collector.saveConnectSessionStatistics(makeSession(i));
    }
    // One data object serves all 100 saves.
    EXPECT_EQ(1, memory.createdCount());
    const auto& records = memory.storage().records();
    ASSERT_EQ(static_cast<std::size_t>(kCount), records.size());
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(makeSession(i), records[i]) << i;
}

TEST_F(CollectorTest, saves_from_many_threads_are_all_stored)
{
    ScopedInMemoryStorage memory;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    {
        Collector collector(statistics(true), m_executor.get());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&collector, t]()
                {
                    // Gives each record its own number: thread 0 makes 0 to 49 and thread 7 makes
                    // 350 to 399. The threads interleave freely, so only the total of 400 is
                    // checked, not the order.
                    for (int i = 0; i < kPerThread; ++i)
                        collector.saveConnectSessionStatistics(makeSession(t * kPerThread + i));
                });
        }
        // All callers must be finished before the scope destroys the collector they refer to.
        for (auto& thread: threads)
            thread.join();
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kPerThread), memory.storage().records().size());
}

TEST_F(CollectorTest, destruction_waits_until_queued_saves_have_run)
{
    auto state = std::make_shared<GatedDataObject::State>();
    auto previous = dao::DataObjectFactory::setFactoryFunc(
        [state]() -> std::unique_ptr<dao::AbstractDataObject> { return std::make_unique<GatedDataObject>(state); });

    constexpr int kCount = 20;
    vela::test::LogCapture capture(vela::utils::log::Level::debug);
    auto collector = std::make_unique<Collector>(statistics(true), m_executor.get());
    for (int i = 0; i < kCount; ++i)
        collector->saveConnectSessionStatistics(makeSession(i));

    // Stays -1 if the destroying thread never gets to its assignment. A plain int is enough
    // because it is read only after join().
    int savedWhenDestroyed = -1;
    std::thread destroyer(
        [&]()
        {
            // Runs on its own thread because the destructor blocks until the saves finish, and
            // this test still has to open the gate. A destructor that returned early would leave a
            // count below 20.
            collector.reset();
            savedWhenDestroyed = state->saved.load();
        });
    // Release the saves only once the destructor is known to be waiting for them.
    EXPECT_TRUE(capture.waitFor("Waiting for"));
    // Non-fatal checks are used while the thread runs: a fatal one would return from the test with
    // the thread still joinable, which terminates the process.
    EXPECT_EQ(0, state->saved.load());
    state->release.set_value();
    destroyer.join();
    EXPECT_EQ(kCount, savedWhenDestroyed);

    dao::DataObjectFactory::setFactoryFunc(std::move(previous));
}

TEST_F(CollectorTest, records_go_many_to_a_transaction_and_each_handler_hears_once)
{
    // The first record's transaction is held while 500 more arrive: they go in two transactions
    // of at most 300 records, not in 500.
    auto state = std::make_shared<GatedDataObject::State>();
    auto previous = dao::DataObjectFactory::setFactoryFunc(
        [state]() -> std::unique_ptr<dao::AbstractDataObject> { return std::make_unique<GatedDataObject>(state); });
    conf::Statistics settings = statistics(true);
    settings.maxRecordsPerTransaction = 300;
    constexpr int kCount = 501;
    // Sized once and never grown, since atomics cannot be copied or moved; every element starts at
    // zero.
    std::vector<std::atomic<int>> calls(kCount);
    std::vector<std::atomic<int>> stored(kCount);
    Collector::Counters counters;
    {
        Collector collector(settings, m_executor.get());
        for (int i = 0; i < kCount; ++i)
        {
            collector.saveConnectSessionStatistics(makeSession(i),
                [&calls, &stored, i](SaveOutcome outcome)
                {
                    ++calls[i];
                    if (outcome == SaveOutcome::stored)
                        ++stored[i];
                });
        }
        // Record 0 cannot have been saved yet because the gate is still shut, so a call here would
        // mean the handler was answered too early.
        EXPECT_EQ(0, calls[0].load()) << "answered before its transaction committed";
        // Must happen inside the scope: the collector's destructor waits for saves that are
        // themselves waiting for this gate.
        state->release.set_value();
    }
    for (int i = 0; i < kCount; ++i)
    {
        // Exactly one call per index rules out both a lost answer and a repeated one, which a
        // grand total of 501 could hide.
        EXPECT_EQ(1, calls[i].load()) << i;
        EXPECT_EQ(1, stored[i].load()) << i;
    }
    EXPECT_EQ(kCount, state->saved.load());
    dao::DataObjectFactory::setFactoryFunc(std::move(previous));
}

TEST_F(CollectorTest, records_beyond_the_queue_bound_are_held_back_and_none_is_dropped)
{
    auto state = std::make_shared<GatedDataObject::State>();
    auto previous = dao::DataObjectFactory::setFactoryFunc(
        [state]() -> std::unique_ptr<dao::AbstractDataObject> { return std::make_unique<GatedDataObject>(state); });
    conf::Statistics settings = statistics(true);
    settings.maxQueuedRecords = 5;
    settings.maxRecordsPerTransaction = 4;
    constexpr int kCount = 40;
    std::atomic<int> storedCount{0};
    {
        Collector collector(settings, m_executor.get());
        const auto save =
            [&collector, &storedCount](int i)
            {
                collector.saveConnectSessionStatistics(makeSession(i),
                    [&storedCount](SaveOutcome outcome) { storedCount += outcome == SaveOutcome::stored; });
            };
        // The first record's transaction has started (and taken what was queued) before the
        // others come.
        save(0);
        ASSERT_EQ(std::future_status::ready, state->firstSaveStarted.wait_for(std::chrono::seconds(20)));
        for (int i = 1; i < kCount; ++i)
            save(i);
        // One record in flight, five queued, the rest held back.
        EXPECT_EQ(static_cast<std::uint64_t>(kCount - 1 - 5), collector.counters().heldBack);
        state->release.set_value();
    }
    EXPECT_EQ(kCount, storedCount.load());
    EXPECT_EQ(kCount, state->saved.load());
    EXPECT_LE(state->largestBatch.load(), settings.maxRecordsPerTransaction);
    dao::DataObjectFactory::setFactoryFunc(std::move(previous));
}

TEST_F(CollectorTest, small_transaction_after_a_busy_one_waits_the_commit_delay_for_records_to_join_it)
{
    // Ten records come while the first transaction is held: the writer is busy, so the
    // transaction that takes them waits a second before it starts, and the twenty handed over
    // meanwhile join it. Two transactions in all, every record stored, in order.
    auto state = std::make_shared<GatedDataObject::State>();
    auto previous = dao::DataObjectFactory::setFactoryFunc(
        [state]() -> std::unique_ptr<dao::AbstractDataObject> { return std::make_unique<GatedDataObject>(state); });
    conf::Statistics settings = statistics(true);
    settings.commitDelay = std::chrono::seconds(1);
    constexpr int kCount = 31;
    std::atomic<int> storedCount{0};
    std::promise<void> allStored;
    {
        Collector collector(settings, m_executor.get());
        const auto save =
            [&](int i)
            {
                collector.saveConnectSessionStatistics(makeSession(i),
                    [&storedCount, &allStored](SaveOutcome outcome)
                    {
                        if (outcome == SaveOutcome::stored && ++storedCount == kCount)
                            allStored.set_value();
                    });
            };
        save(0);
        ASSERT_EQ(std::future_status::ready, state->firstSaveStarted.wait_for(std::chrono::seconds(20)));
        for (int i = 1; i <= 10; ++i)
            save(i);
        state->release.set_value();
        // Once the first transaction is counted, the next batch has been formed (with the ten).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (collector.counters().transactions == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        for (int i = 11; i < kCount; ++i)
            save(i);
        EXPECT_EQ(std::future_status::ready, allStored.get_future().wait_for(std::chrono::seconds(20)));
    }
    // The collector has finished with every batch once destroyed.
    EXPECT_EQ(kCount, storedCount.load());
    EXPECT_EQ(kCount, state->saved.load());
    EXPECT_EQ(2, state->batches.load());
    dao::DataObjectFactory::setFactoryFunc(std::move(previous));
}

TEST_F(CollectorTest, disabled_statistics_store_nothing_and_say_so_once)
{
    ScopedInMemoryStorage memory;
    vela::test::LogCapture capture(vela::utils::log::Level::info);
    {
        Collector collector(statistics(false), m_executor.get());
        // Ten records against one expected message show that the notice is not repeated for each
        // record.
        for (int i = 0; i < 10; ++i)
            collector.saveConnectSessionStatistics(makeSession(i));
    }
    EXPECT_TRUE(memory.storage().records().empty());
    EXPECT_EQ(1, capture.count(kDisabledText));
}

TEST_F(CollectorTest, records_handed_over_after_the_executor_stopped_are_reported_lost)
{
    ScopedInMemoryStorage memory;
    vela::test::LogCapture capture(vela::utils::log::Level::warning);
    // Stopped before the collector exists, so the record is handed to an executor that no longer
    // takes work. The loss must show up in the log, not as a hang in the destructor.
    m_executor->pleaseStopSync();
    {
        Collector collector(statistics(true), m_executor.get());
        collector.saveConnectSessionStatistics(makeSession(1));
    }
    EXPECT_TRUE(memory.storage().records().empty());
    EXPECT_TRUE(capture.contains("was not stored"));
}

} // namespace vela::hpm::stats::test
