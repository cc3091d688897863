/*
 * Runs an AsyncSqlQueryExecutor against a real SQLite file and checks which thread and connection
 * work runs on, how it ends and what is left in the table. Work goes in through executeUpdate or
 * its sync forms, gets a QueryContext and returns a DBResult, which then reaches the completion or
 * the waiting caller. Results come back to the test thread through promises, atomics and the
 * blocking calls. Since the tests look at the database file too, some open a second executor on
 * the same path once the first has stopped.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include "platform/utils/db/async_sql_query_executor.h"
#include "platform/utils/db/instance_controller.h"
#include "tests/support/log_capture.h"

namespace vela::utils::db::test {

namespace {

// Bounds the waits on futures that could stay unset, so a lost completion fails the test instead
// of hanging the run.
constexpr auto kDeadline = std::chrono::seconds(20);

// Gives each test its own temporary directory, and with it an empty database, plus helpers that
// serve as the body of work items. The helpers are static and take the context or executor as an
// argument, so lambdas can call them without capturing the fixture.
class AsyncSqlQueryExecutorTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // that does not exist.
        ASSERT_TRUE(m_dir.isValid());
    }

    // Two calls in one test name the same file, which is how a second executor can read what the
    // first one wrote. The default of one connection matters to the tests that rely on strict
    // order or on a single busy thread.
    ConnectionOptions options(int connections = 1) const
    {
        ConnectionOptions result;
        result.driverType = RdbmsDriverType::sqlite;
        result.dbName = "executor_test.sqlite";
        result.dataDirectory = m_dir.path();
        result.maxConnectionCount = connections;
        return result;
    }

    // Has the signature of a work item, so tests pass its address straight to executeUpdateSync.
    // The growing id records the order of insertion, which values() later sorts by.
    static DBResult createTable(QueryContext* context)
    {
        QSqlQuery query(*context->connection());
        return query.exec("CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, value INTEGER)")
            ? DBResult::success : DBResult::ioError;
    }

    // Meant to be called from inside a work item, on the connection of its context. A statement
    // that does not prepare gives statementError and one that fails to run gives ioError, so the
    // two can be told apart in a failed expectation.
    static DBResult insert(QueryContext* context, int value)
    {
        QSqlQuery query(*context->connection());
        if (!query.prepare("INSERT INTO items (value) VALUES (:value)"))
            return DBResult::statementError;
        query.bindValue(":value", value);
        return query.exec() ? DBResult::success : DBResult::ioError;
    }

    // Reads the column in insertion order. The lambda may fill a local by reference because the
    // sync call returns only after the work has run. A failed read is reported with EXPECT, since
    // ASSERT cannot be used in a function that returns a value, and the caller then gets whatever
    // was collected.
    static std::vector<int> values(AsyncSqlQueryExecutor* executor)
    {
        std::vector<int> result;
        const auto dbResult = executor->executeSelectSync(
            [&result](QueryContext* context)
            {
                QSqlQuery query(*context->connection());
                if (!query.prepare("SELECT value FROM items ORDER BY id") || !query.exec())
                    return DBResult::ioError;
                while (query.next())
                    result.push_back(query.value(0).toInt());
                return DBResult::success;
            });
        EXPECT_EQ(DBResult::success, dbResult);
        return result;
    }

    /** Keeps the executor's only thread busy until release() is called. */
    struct Gate
    {
        std::promise<void> entered;
        std::promise<void> released;
        std::shared_future<void> releasedFuture = released.get_future().share();

        // Returns only once the blocking work is running, so that item has already left the queue
        // and later items pile up behind it. Both promises can be set once, so a Gate serves for
        // one block() and one release().
        void block(AsyncSqlQueryExecutor* executor)
        {
            // The work waits on its own copy of the shared future, so the wait does not depend on
            // the Gate's member staying alive.
            auto releasedCopy = releasedFuture;
            executor->executeUpdate(
                [this, releasedCopy](QueryContext*)
                {
                    entered.set_value();
                    releasedCopy.wait();
                    return DBResult::success;
                },
                nullptr);
            entered.get_future().wait();
        }

        void release() { released.set_value(); }
    };

    // Outlives the executors, which are locals of the test bodies, so their files are closed
    // before the directory is removed.
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(AsyncSqlQueryExecutorTest, work_runs_on_a_thread_of_its_own_in_order_then_its_completion)
{
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(&createTable));

    struct Observation { std::thread::id workThread; std::thread::id completionThread; DBResult result; };
    constexpr int kCount = 50;
    // One promise per item lets the test wait for each completion separately and name the item
    // that went missing.
    std::vector<std::promise<Observation>> done(kCount);
    for (int i = 0; i < kCount; ++i)
    {
        // Shared by the work, which writes the id, and the completion, which reads it. No lock is
        // needed because the completion runs after its work.
        auto workThread = std::make_shared<std::thread::id>();
        executor.executeUpdate(
            [i, workThread](QueryContext* context)
            {
                *workThread = std::this_thread::get_id();
                return insert(context, i);
            },
            [&done, i, workThread](QueryContext* context, DBResult result)
            {
                EXPECT_NE(nullptr, context);
                done[i].set_value({*workThread, std::this_thread::get_id(), result});
            });
    }

    for (int i = 0; i < kCount; ++i)
    {
        auto future = done[i].get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(kDeadline));
        const auto observation = future.get();
        EXPECT_EQ(DBResult::success, observation.result);
        // Work must run off the calling thread, and its completion on the same thread as the work
        // itself.
        EXPECT_NE(std::this_thread::get_id(), observation.workThread);
        EXPECT_EQ(observation.workThread, observation.completionThread);
    }

    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i)
        expected[i] = i;
    // Rows come back by id, so equality with 0, 1, .. 49 shows that the items ran in the order
    // they were queued, not just that none was lost.
    EXPECT_EQ(expected, values(&executor));
}

TEST_F(AsyncSqlQueryExecutorTest, stop_runs_everything_queued_and_cancels_what_comes_after)
{
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(&createTable));

    Gate gate;
    // With the only thread held here, none of the inserts below can start before the queue is
    // counted.
    gate.block(&executor);

    constexpr int kCount = 200;
    std::atomic<int> completed{0};
    for (int i = 0; i < kCount; ++i)
    {
        executor.executeUpdate(
            [i](QueryContext* context) { return insert(context, i); },
            [&completed](QueryContext*, DBResult result)
            {
                EXPECT_EQ(DBResult::success, result);
                ++completed;
            });
    }
    // The gate's own work is running and no longer counted, so exactly the 200 inserts are
    // expected.
    EXPECT_EQ(static_cast<std::size_t>(kCount), executor.queueSize());

    // Stopping waits for the queue, which the gate still holds, so it needs a thread of its own:
    // called here before release() it would never return. Whether the stop or the release comes
    // first, all 200 inserts must complete.
    std::thread stopper([&executor]() { executor.pleaseStopSync(); });
    gate.release();
    stopper.join();
    EXPECT_EQ(kCount, completed.load());
    EXPECT_FALSE(executor.isRunning());

    bool ran = false;
    std::promise<DBResult> cancelled;
    // Work handed to a stopped executor is not run, yet its completion still is, with a null
    // context and the result cancelled. A completion must therefore check the result before it
    // touches the context.
    executor.executeUpdate(
        [&ran](QueryContext*) { ran = true; return DBResult::success; },
        [&cancelled](QueryContext* context, DBResult result)
        {
            EXPECT_EQ(nullptr, context);
            cancelled.set_value(result);
        });
    EXPECT_EQ(DBResult::cancelled, cancelled.get_future().get());
    EXPECT_FALSE(ran);
    EXPECT_EQ(DBResult::cancelled, executor.executeSelectSync([](QueryContext*) { return DBResult::success; }));

    // Everything queued before the stop is in the file.
    AsyncSqlQueryExecutor reader(options());
    ASSERT_TRUE(reader.start());
    EXPECT_EQ(static_cast<std::size_t>(kCount), values(&reader).size());
}

TEST_F(AsyncSqlQueryExecutorTest, work_and_completion_are_destroyed_after_the_completion_ran)
{
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());

    // Reports from its destructor whether the completion had already run, which turns the moment
    // of destruction into a value the test can wait for.
    struct Probe
    {
        Probe(std::promise<bool>* destroyed, std::atomic<bool>* completedFlag):
            destroyedAfterCompletion(destroyed), completed(completedFlag) {}
        ~Probe() { destroyedAfterCompletion->set_value(completed->load()); }

        std::promise<bool>* destroyedAfterCompletion;
        std::atomic<bool>* completed;
    };

    std::promise<bool> destroyedAfterCompletion;
    std::atomic<bool> completed{false};
    // The completion lambda becomes the probe's sole owner, so the probe dies with that lambda.
    // The unique_ptr also makes the lambda move-only, so this compiles only while executeUpdate
    // accepts such callables.
    auto probe = std::make_unique<Probe>(&destroyedAfterCompletion, &completed);
    executor.executeUpdate(
        [](QueryContext*) { return DBResult::success; },
        [&completed, probe = std::move(probe)](QueryContext*, DBResult) { completed = true; });

    auto future = destroyedAfterCompletion.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kDeadline));
    EXPECT_TRUE(future.get());
}

TEST_F(AsyncSqlQueryExecutorTest, failed_update_is_rolled_back)
{
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(&createTable));

    // The insert itself succeeds and only the returned code is an error, so it is the work's
    // result that decides between commit and rollback. Without the rollback the table would end as
    // {1, 2} instead of {2}.
    EXPECT_EQ(DBResult::ioError, executor.executeUpdateSync(
        [](QueryContext* context)
        {
            EXPECT_EQ(DBResult::success, insert(context, 1));
            return DBResult::ioError;
        }));
    EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context) { return insert(context, 2); }));
    EXPECT_EQ(std::vector<int>({2}), values(&executor));
}

TEST_F(AsyncSqlQueryExecutorTest, sync_call_from_inside_work_runs_on_the_same_connection)
{
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(&createTable));

    QString outerConnection;
    QString innerConnection;
    // The inner call is made on the executor's only thread. If it were queued like a call from
    // outside, it would wait for a thread that is waiting for it, so it has to run in place, on
    // the outer connection.
    EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
        [&](QueryContext* context)
        {
            outerConnection = context->connection()->connectionName();
            return executor.executeUpdateSync(
                [&](QueryContext* inner)
                {
                    innerConnection = inner->connection()->connectionName();
                    return insert(inner, 7);
                });
        }));
    EXPECT_FALSE(outerConnection.isEmpty());
    EXPECT_EQ(outerConnection, innerConnection);
    EXPECT_EQ(std::vector<int>({7}), values(&executor));
}

TEST_F(AsyncSqlQueryExecutorTest, the_write_ahead_log_is_checkpointed_beside_the_writers)
{
    // Set up before the executor, at verbose level, so the checkpoint messages are caught from the
    // start.
    vela::test::LogCapture log(vela::utils::log::Level::verbose);
    AsyncSqlQueryExecutor executor(options());
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            return query.exec("CREATE TABLE blobs (value BLOB)") ? DBResult::success : DBResult::ioError;
        }));
    // About three times the log of one checkpoint, in transactions of 100 rows of 4000 bytes.
    const QByteArray value(4000, 'x');
    // 30 transactions of 100 rows of 4000 bytes come to 12,000,000 bytes of values.
    for (int transaction = 0; transaction < 30; ++transaction)
    {
        ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
            [&value](QueryContext* context)
            {
                QSqlQuery query(*context->connection());
                if (!query.prepare("INSERT INTO blobs (value) VALUES (?)"))
                    return DBResult::statementError;
                // The statement is prepared once per transaction and only rebound for each row.
                for (int row = 0; row < 100; ++row)
                {
                    query.bindValue(0, value);
                    if (!query.exec())
                        return DBResult::ioError;
                }
                return DBResult::success;
            }));
    }

    // The log's pages reach the database file, while the writer's connection stays open, by the
    // checkpoint of the executor's own thread (the writer's automatic one is off).
    ASSERT_TRUE(log.waitFor("logged pages written to the file"));
    EXPECT_TRUE(log.contains("Checkpoint of " + options().sqliteFilePath()));
    // The bound of 3,145,728 bytes is about a quarter of the data, because a checkpoint may have
    // moved only part of the log by now.
    EXPECT_GE(QFileInfo(options().sqliteFilePath()).size(), 3 * 1024 * 1024);
    DBResult counted = DBResult::ioError;
    int rows = 0;
    // A reader sees committed rows in the log as well as in the file, so all 30 * 100 = 3000 must
    // be counted however far the checkpoint has come.
    counted = executor.executeSelectSync(
        [&rows](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            if (!query.exec("SELECT COUNT(*) FROM blobs") || !query.next())
                return DBResult::ioError;
            rows = query.value(0).toInt();
            return DBResult::success;
        });
    EXPECT_EQ(DBResult::success, counted);
    EXPECT_EQ(3000, rows);
}

TEST_F(AsyncSqlQueryExecutorTest, missing_data_directory_is_created)
{
    ConnectionOptions nested = options();
    nested.dataDirectory = m_dir.filePath("a/b/c");
    AsyncSqlQueryExecutor executor(nested);
    ASSERT_TRUE(executor.start());
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(&createTable));
    EXPECT_TRUE(QFileInfo(m_dir.filePath("a/b/c/executor_test.sqlite")).isFile());
}

TEST_F(AsyncSqlQueryExecutorTest, database_that_cannot_be_opened_fails_start_and_queued_work_is_cancelled)
{
    // The data directory is a regular file: neither it nor the database can be created.
    QFile blocker(m_dir.filePath("not_a_directory"));
    // Opening for writing creates the empty file that then stands where the directory should be.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ConnectionOptions broken = options();
    broken.dataDirectory = blocker.fileName();
    // A distinctive text to search the captured log for after the failed start.
    broken.password = "never-logged-secret";

    vela::test::LogCapture capture;
    std::promise<DBResult> cancelled;
    {
        AsyncSqlQueryExecutor executor(broken);
        // Queued before start(), so the item is already waiting when opening the database fails.
        executor.executeUpdate(
            [](QueryContext*) { return DBResult::success; },
            [&cancelled](QueryContext*, DBResult result) { cancelled.set_value(result); });
        EXPECT_FALSE(executor.start());
        EXPECT_FALSE(executor.isRunning());
    }
    // Checked after the executor's scope has ended, so the cancellation may come from the failed
    // start or from the destruction.
    EXPECT_EQ(DBResult::cancelled, cancelled.get_future().get());
    EXPECT_FALSE(capture.contains("never-logged-secret"));
}

TEST_F(AsyncSqlQueryExecutorTest, unknown_driver_fails_start)
{
    ConnectionOptions broken = options();
    // The remaining options are valid, which leaves the driver as the only cause of the failure.
    broken.driverType = RdbmsDriverType::unknown;
    AsyncSqlQueryExecutor executor(broken);
    EXPECT_FALSE(executor.start());
}

TEST_F(AsyncSqlQueryExecutorTest, several_connections_run_work_concurrently_and_lose_nothing)
{
    constexpr int kConnections = 4;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 50;

    // Declared outside the controller's scope, because queued work refers to both until the
    // controller is destroyed.
    std::set<QString> connectionNames;
    std::mutex namesMutex;
    {
        InstanceController controller(options(kConnections));
        // Registered before initialize(), so the table exists when the producers begin.
        controller.dbStructureUpdater().addUpdateScript(
            "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, value INTEGER)");
        ASSERT_TRUE(controller.initialize());
        auto& executor = controller.queryExecutor();

        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
        {
            producers.emplace_back(
                [&, p]()
                {
                    for (int i = 0; i < kPerProducer; ++i)
                    {
                        // The value is computed when the item is queued, since i has moved on by
                        // the time it runs. Producer 2 with i = 7 gives 2 * 50 + 7 = 107, so the
                        // producers' ranges do not overlap and together cover 0 to 199.
                        executor.executeUpdate(
                            [&, value = p * kPerProducer + i](QueryContext* context)
                            {
                                {
                                    // Work may run on several threads at once, so the set needs
                                    // the lock. The inner block drops it before the insert, which
                                    // would otherwise be serialized by the test itself.
                                    std::lock_guard<std::mutex> lock(namesMutex);
                                    connectionNames.insert(context->connection()->connectionName());
                                }
                                return insert(context, value);
                            },
                            [](QueryContext*, DBResult result) { EXPECT_EQ(DBResult::success, result); });
                    }
                });
        }
        for (auto& producer: producers)
            producer.join();
        // The controller's destruction stops the executor after the queue has run.
    }

    // An upper bound only: fewer connections may have served the whole queue.
    EXPECT_LE(connectionNames.size(), static_cast<std::size_t>(kConnections));
    AsyncSqlQueryExecutor reader(options());
    ASSERT_TRUE(reader.start());
    auto stored = values(&reader);
    // Concurrent work has no fixed insertion order, so the values are sorted first. A lost or
    // doubled one still breaks the equality.
    std::sort(stored.begin(), stored.end());
    std::vector<int> expected(kProducers * kPerProducer);
    for (int i = 0; i < kProducers * kPerProducer; ++i)
        expected[i] = i;
    EXPECT_EQ(expected, stored);
}

} // namespace vela::utils::db::test
