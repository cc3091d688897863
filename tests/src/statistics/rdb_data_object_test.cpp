/*
 * Checks how connect session records are written and read back, through the SQL data object on
 * SQLite and PostgreSQL and through the in-memory one, and also which of the two the factory
 * creates. A test opens a controller, hands its executor a lambda that calls the data object, and
 * compares whole records made by makeSession. The numeric values of DBResult are checked along
 * with the names, so reordering that enum breaks tests here. The last tests make opening the
 * database fail and expect the controller's constructor to throw.
 */
#include <deque>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "platform/utils/assert.h"
#include "platform/utils/db/instance_controller.h"
#include "src/statistics/dao/data_object_factory.h"
#include "src/statistics/dao/memory/in_memory_data_object.h"
#include "src/statistics/dao/rdb/instance_controller.h"
#include "src/statistics/dao/rdb/rdb_data_object.h"
#include "tests/src/statistics/statistics_test_helpers.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::stats::test {

using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;

namespace {

// Prepares options for a SQLite file in a temporary directory but opens nothing, because the tests
// need different controllers: most want the statistics table in place, one needs a database
// without it.
class RdbDataObjectTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_options.driverType = vela::utils::db::RdbmsDriverType::sqlite;
        m_options.dbName = "rdb_test.sqlite";
        m_options.dataDirectory = m_dir.path();
    }

    // Takes the deque by value, so a test can pass records that are already held and see what the
    // read does to them. The result goes out through a pointer, which lets a failed read return
    // its deque as well.
    std::deque<ConnectSession> readAll(vela::utils::db::AsyncSqlQueryExecutor* executor, DBResult* result,
        std::deque<ConnectSession> records = {})
    {
        *result = executor->executeSelectSync(
            [this, &records](QueryContext* context) { return m_dataObject.readAllRecords(context, &records); });
        return records;
    }

    // Controllers are locals of the test bodies, so they are gone before the fixture removes this
    // directory.
    QTemporaryDir m_dir;
    vela::utils::db::ConnectionOptions m_options;
    dao::rdb::DataObject m_dataObject;
};

/**
 * Writes batches of sizes around the rows of one statement with saveAll (all or nothing, the
 * multi-row statements) into an empty table and reads every row back, in order and unchanged.
 */
void expectBatchesReadBackInOrder(vela::utils::db::AsyncSqlQueryExecutor* executor)
{
    const int full = kMaxRowsPerInsertStatement;
    // The sizes sit on both sides of the statement limit: full fits one statement, full + 1 leaves
    // a single row over, and 2 * full + 37 makes two full statements and a rest of 37.
    const std::vector<int> sizes = {1, 2, full - 1, full, full + 1, 2 * full, 2 * full + 37};
    dao::rdb::DataObject dataObject;
    std::vector<ConnectSession> expected;
    // Runs on across the batches, so every row has its own index and a swap between two batches
    // would be noticed too.
    int next = 0;
    for (const int size: sizes)
    {
        SCOPED_TRACE(size);
        std::vector<ConnectSession> batch;
        for (int i = 0; i < size; ++i)
            batch.push_back(makeSession(next++));
        // Unusual text reaches every row of a statement, not only its first.
        batch.back().originatingHostName = "cliént-ü-" + QByteArray::number(size);
        // Longer than the ids makeSession gives. The name set just before has letters that take
        // two bytes in UTF-8, so a length counted in characters would cut it short.
        batch.back().sessionId = QByteArray(64, 's');
        ASSERT_EQ(DBResult::success, executor->executeUpdateSync(
            [&](QueryContext* context) { return dataObject.saveAll(context, batch, nullptr); }));
        expected.insert(expected.end(), batch.begin(), batch.end());
    }

    std::deque<ConnectSession> records;
    ASSERT_EQ(DBResult::success, executor->executeSelectSync(
        [&](QueryContext* context) { return dataObject.readAllRecords(context, &records); }));
    // Has to stop the function on a mismatch, since the loop below indexes both containers up to
    // the expected size.
    ASSERT_EQ(expected.size(), records.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], records[i]) << i << ": " << records[i].toString().toStdString();
}

} // namespace

TEST_F(RdbDataObjectTest, batches_of_any_size_are_read_back_in_order_on_sqlite)
{
    dao::rdb::InstanceController controller(m_options);
    expectBatchesReadBackInOrder(&controller.queryExecutor());
}

// Not part of the fixture, as it needs no SQLite options or directory.
TEST(RdbDataObjectPostgreSql, batches_of_any_size_are_read_back_in_order)
{
    const auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    VELA_REQUIRE_POSTGRESQL(environment);
    // Declared before the controller, so the controller and its connections are destroyed first.
    vela::test::PgTestSchema schema(environment);
    ASSERT_TRUE(schema.isCreated()) << schema.errorText().toStdString();
    dao::rdb::InstanceController controller(environment.connectionOptions(schema.name()));
    expectBatchesReadBackInOrder(&controller.queryExecutor());
}

// Reading appends: the record passed in stays at index 0 and the stored ones follow it, which is
// why record i is expected at i + 1.
TEST_F(RdbDataObjectTest, saved_records_are_read_back_in_order_after_the_records_already_held)
{
    dao::rdb::InstanceController controller(m_options);
    auto& executor = controller.queryExecutor();

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
            [this, i](QueryContext* context) { return m_dataObject.save(context, makeSession(i)); }));
    }

    // Starts as an error, so a success seen afterwards must have come from the read.
    DBResult result = DBResult::ioError;
    const auto records = readAll(&executor, &result, {makeSession(100)});
    EXPECT_EQ(DBResult::success, result);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(makeSession(100), records[0]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(makeSession(i), records[i + 1]) << records[i + 1].toString().toStdString();
}

// No rows is not an error: the result is success, with the value 0, and the two records passed in
// stay untouched.
TEST_F(RdbDataObjectTest, reading_an_empty_table_gives_success_and_leaves_the_deque_as_it_was)
{
    dao::rdb::InstanceController controller(m_options);
    DBResult result = DBResult::ioError;
    const auto records = readAll(&controller.queryExecutor(), &result, {makeSession(1), makeSession(2)});
    EXPECT_EQ(DBResult::success, result);
    EXPECT_EQ(0, static_cast<int>(result));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(makeSession(1), records[0]);
    EXPECT_EQ(makeSession(2), records[1]);
}

TEST_F(RdbDataObjectTest, statement_that_cannot_be_prepared_gives_1_and_failed_execution_gives_2)
{
    // Without the table, neither statement prepares.
    vela::utils::db::InstanceController bare(m_options);
    // The general controller is initialized by an explicit call and knows nothing of the
    // statistics table, so the file opens but both statements refer to a table that isn't there.
    ASSERT_TRUE(bare.initialize());
    auto& executor = bare.queryExecutor();

    // Must exist before the failing calls, since it is what their log messages are looked up in.
    vela::test::LogCapture capture(vela::utils::log::Level::debug);
    // Compared as a difference, so failures counted before this point don't matter.
    const auto failuresBefore = vela::utils::assertionFailureCount();
    EXPECT_EQ(DBResult::statementError, executor.executeUpdateSync(
        [this](QueryContext* context) { return m_dataObject.save(context, makeSession(1)); }));
    EXPECT_TRUE(capture.contains("Failed to prepare connect session statistics query. "));
    DBResult result = DBResult::success;
    readAll(&executor, &result);
    EXPECT_EQ(DBResult::statementError, result);
    EXPECT_EQ(1, static_cast<int>(result));
    EXPECT_TRUE(capture.contains("Failed to prepare fetch connect session statistics query. "));
    // Each of the two failed prepares, one for saving and one for reading, counts as one assertion
    // failure.
    EXPECT_EQ(failuresBefore + 2, vela::utils::assertionFailureCount());

    // With the table and a trigger that refuses inserts, the insert prepares but does not execute.
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            QString error;
            // The order matters, because a trigger can't be created on a missing table; when the
            // first call fails, the second is not tried.
            const bool ok = createStatisticsTable(context->connection(), vela::utils::db::RdbmsDriverType::sqlite, &error)
                && query.exec("CREATE TRIGGER refuse BEFORE INSERT ON connect_session_statistics "
                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
            return ok ? DBResult::success : DBResult::ioError;
        }));
    // Preparing succeeds now that the table exists. The trigger fires only when the insert runs,
    // so the failure moves from preparing (1) to executing (2).
    const DBResult saveResult = executor.executeUpdateSync(
        [this](QueryContext* context) { return m_dataObject.save(context, makeSession(1)); });
    EXPECT_EQ(DBResult::ioError, saveResult);
    EXPECT_EQ(2, static_cast<int>(saveResult));
    EXPECT_TRUE(capture.contains("Failed to save connect session statistics to DB. "));
    // The trigger's own text has to reach the log, which shows that the database's reason is
    // passed on and not just the fixed message.
    EXPECT_TRUE(capture.contains("refused by test"));
}

TEST_F(RdbDataObjectTest, batch_rows_are_stored_as_the_one_row_statement_stores_them)
{
    // On SQLite batches take SQLite's own interface, single rows Qt's: every column of every
    // record must come out of both with the same type and bytes.
    dao::rdb::InstanceController controller(m_options);
    auto& executor = controller.queryExecutor();
    ConnectSession unusual = makeSession(2);
    unusual.originatingHostName = "cliént-ü";
    unusual.destinationHostName = QByteArray("bad-\xff\xfe-utf8", 12);
    // The length is given because a QByteArray made from a plain literal would end at the zero
    // byte.
    unusual.sessionId = QByteArray("nul\0inside", 10);
    // A null array here and an empty one on the next line: Qt tells them apart, and both ways of
    // writing must treat each of them alike.
    unusual.originatingHostEndpoint = QByteArray();
    unusual.destinationHostEndpoint = "";
    // A default time stands for "never answered" and is expected in the table as NULL.
    unusual.answerTime = {};
    unusual.connectionMethods = 0;
    const std::vector<ConnectSession> records = {makeSession(1), unusual};
    // Each record is written twice, first alone and then as a batch of one, so the rows come out
    // in pairs: 0 and 1 for the plain record, 2 and 3 for the unusual one.
    for (const ConnectSession& record: records)
    {
        ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
            [&](QueryContext* context) { return m_dataObject.save(context, record); }));
        ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
            [&](QueryContext* context) { return m_dataObject.saveAll(context, {record}, nullptr); }));
    }

    std::vector<QString> rows;
    ASSERT_EQ(DBResult::success, executor.executeSelectSync(
        [&](QueryContext* context)
        {
            QStringList columns;
            for (const char* column: {"start_time_utc", "end_time_utc", "result_code", "session_id",
                "originating_host_endpoint", "originating_host_name", "destination_host_endpoint",
                "destination_host_name", "answer_time_utc", "connection_methods"})
            {
                // typeof tells NULL, text, blob and integer apart, and hex shows the exact bytes,
                // including a zero byte that reading as text might hide. Neither function returns
                // NULL, so one NULL column can't turn the whole joined row into NULL; it reads as
                // "null:" with nothing after it.
                columns << QStringLiteral("typeof(%1) || ':' || hex(%1)").arg(column);
            }
            QSqlQuery query(*context->connection());
            // Ordering by id gives the rows in the order of writing, which the comparison in pairs
            // depends on.
            if (!query.exec("SELECT " + columns.join(" || ' ' || ") + " FROM connect_session_statistics ORDER BY id"))
                return DBResult::ioError;
            while (query.next())
                rows.push_back(query.value(0).toString());
            return DBResult::success;
        }));
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ(rows[0].toStdString(), rows[1].toStdString());
    EXPECT_EQ(rows[2].toStdString(), rows[3].toStdString());
    EXPECT_TRUE(rows[2].contains("null:")) << rows[2].toStdString(); //< the answer time
    EXPECT_TRUE(rows[2].contains("EFBFBD")) << rows[2].toStdString(); //< U+FFFD for the bad bytes

    // A row that SQLite refuses fails the batch, with SQLite's reason in the log.
    vela::test::LogCapture capture(vela::utils::log::Level::debug);
    // Added only after the comparison, because from here on every insert into the table is
    // refused.
    ASSERT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            return query.exec("CREATE TRIGGER refuse BEFORE INSERT ON connect_session_statistics "
                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END") ? DBResult::success : DBResult::ioError;
        }));
    // Passes both records, and that is the 2 expected in the log message.
    EXPECT_EQ(DBResult::ioError, executor.executeUpdateSync(
        [&](QueryContext* context) { return m_dataObject.saveAll(context, records, nullptr); }));
    EXPECT_TRUE(capture.contains("Failed to save 2 connect session statistics records to DB. "));
    EXPECT_TRUE(capture.contains("refused by test"));
}

// No database is involved, so the query context may be null here.
TEST(InMemoryDataObject, keeps_records_in_order_and_read_replaces_the_deque)
{
    dao::memory::InMemoryDataObject dataObject;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DBResult::success, dataObject.save(nullptr, makeSession(i)));
    ASSERT_EQ(3u, dataObject.records().size());
    EXPECT_EQ(makeSession(2), dataObject.records()[2]);

    // Unlike the SQL object, which appends, this one drops what the deque held: record 100 is gone
    // and three records remain, not four.
    std::deque<ConnectSession> records{makeSession(100)};
    EXPECT_EQ(DBResult::success, dataObject.readAllRecords(nullptr, &records));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(makeSession(0), records[0]);
}

// Depends on no function being installed when it starts; a test that left one behind would make
// the first check fail.
TEST(DataObjectFactory, creates_the_sql_object_unless_a_function_is_installed_and_returns_the_previous_one)
{
    EXPECT_NE(nullptr, dynamic_cast<dao::rdb::DataObject*>(dao::DataObjectFactory::create().get()));

    auto previous = dao::DataObjectFactory::setFactoryFunc(
        []() -> std::unique_ptr<dao::AbstractDataObject>
        {
            return std::make_unique<dao::memory::InMemoryDataObject>();
        });
    EXPECT_FALSE(static_cast<bool>(previous));
    EXPECT_NE(nullptr, dynamic_cast<dao::memory::InMemoryDataObject*>(dao::DataObjectFactory::create().get()));

    // Passing null brings back the SQL object and hands out the function that was installed. It
    // also leaves the factory in its default state for the tests that follow.
    auto installed = dao::DataObjectFactory::setFactoryFunc(nullptr);
    // Has to stop the test when empty, since the function is called on the next line.
    ASSERT_TRUE(static_cast<bool>(installed));
    EXPECT_NE(nullptr, dynamic_cast<dao::memory::InMemoryDataObject*>(installed().get()));
    EXPECT_NE(nullptr, dynamic_cast<dao::rdb::DataObject*>(dao::DataObjectFactory::create().get()));
}

TEST(RdbInstanceController, database_that_cannot_be_opened_throws_could_not_connect_to_db)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file that the first case uses as the data directory, so no database file can be
    // created beneath it.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // In the second case the database name is itself the path of an existing directory, which
    // SQLite can't open as a file.
    const struct { const char* name; QString dataDirectory; QString dbName; } cases[] = {
        {"data directory is a file", blocker.fileName(), "stats.sqlite"},
        {"database is a directory", dir.path(), dir.path()},
    };
    for (const auto& c: cases)
    {
        vela::utils::db::ConnectionOptions options;
        options.dataDirectory = c.dataDirectory;
        options.dbName = c.dbName;
        try
        {
            // The constructor connects, so the error has to appear here. The line after it is
            // reached only when nothing was thrown. An exception of another type is not caught and
            // fails the test.
            dao::rdb::InstanceController controller(options);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Could not connect to DB", e.what()) << c.name;
        }
    }
}

TEST(RdbInstanceController, file_that_is_not_a_database_throws_could_not_connect_to_db)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile garbage(dir.filePath("stats.sqlite"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // SQLite doesn't look at a file's header when opening it, only when it first reads, so the
    // constructor must also notice a failure that comes after the opening.
    garbage.write(QByteArray(4096, 'x'));
    // Closing writes out the buffered bytes, which must be in the file before the controller opens
    // it.
    garbage.close();

    vela::utils::db::ConnectionOptions options;
    options.dataDirectory = dir.path();
    options.dbName = "stats.sqlite";
    // Checks only the type of the exception, not its text.
    EXPECT_THROW(dao::rdb::InstanceController controller(options), std::runtime_error);
}

} // namespace vela::hpm::stats::test
