/*
 * Runs the statistics manager from settings to stored rows and checks the result from outside,
 * with the sqlite3 or psql tool, or through a separate read. Most tests follow one pattern: build
 * settings, save records through the collector inside a block, and look at the database after the
 * block. Leaving the block destroys the manager, which completes the pending saves, so rows must
 * not be counted before that. Other tests cover a refused record, disabled statistics, a database
 * that cannot be opened, and storage replaced through the factory.
 */
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include "src/process/settings.h"
#include "src/statistics/dao/rdb/rdb_data_object.h"
#include "src/statistics/stats_manager.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/src/statistics/statistics_test_helpers.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::stats::test {

namespace {

/** Settings loaded from command-line pairs, as the service gets them. */
std::unique_ptr<conf::Settings> loadSettings(const std::vector<QString>& pairs)
{
    // The first element takes the place of the program name, which a command line carries before
    // its options.
    std::vector<QByteArray> storage{"connection_mediator"};
    for (const auto& item: pairs)
        storage.push_back(item.toUtf8());
    // The pointers refer to bytes owned by storage, so they are collected once it is complete, and
    // storage has to live until load returns. One option pair gives three arguments.
    std::vector<const char*> argv;
    for (const auto& item: storage)
        argv.push_back(item.constData());

    auto settings = std::make_unique<conf::Settings>();
    settings->load(static_cast<int>(argv.size()), argv.data());
    return settings;
}

class StatsManagerTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // SetUp does not create this directory, so every manager that uses it also has to cope with a
    // missing data directory.
    QString dataDir() const { return m_dir.filePath("var"); }
    QString dbFile() const { return m_dir.filePath("var/mediator_statistics.sqlite"); }

    // The additional pairs follow the data directory, so a test names only the options it changes.
    std::unique_ptr<conf::Settings> sqliteSettings(std::vector<QString> more = {}) const
    {
        std::vector<QString> pairs{"-general/dataDir", dataDir()};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return loadSettings(pairs);
    }

    // EXPECT is used because ASSERT needs a function returning void. If the tool fails, the
    // returned list holds its error text, so a later comparison of rows fails as well.
    QStringList rowsInFile(const QString& file) const
    {
        QStringList lines;
        EXPECT_TRUE(runSqlite3(file, toolSelect(), &lines)) << lines.join(' ').toStdString();
        return lines;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(StatsManagerTest, records_are_in_the_sqlite_file_of_the_data_directory_after_a_clean_stop)
{
    const auto settings = sqliteSettings();
    // Makes sure that the directory found later was created by the manager and was not there from
    // the start.
    EXPECT_FALSE(QFileInfo::exists(dataDir()));
    constexpr int kCount = 25;
    {
        StatsManager manager(*settings);
        for (int i = 0; i < kCount; ++i)
            manager.collector().saveConnectSessionStatistics(makeSession(i));
    }

    ASSERT_TRUE(QFileInfo(dbFile()).isFile()) << "the missing data directory is created";
    const QStringList rows = rowsInFile(dbFile());
    // The count comes first because the loop indexes rows. The loop then compares position by
    // position, so it checks the saving order as well as the content.
    ASSERT_EQ(kCount, rows.size());
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(toolRow(makeSession(i)), rows[i]);
}

TEST_F(StatsManagerTest, restart_finds_the_table_and_keeps_the_rows)
{
    const auto settings = sqliteSettings();
    // The first run creates the table and the other two meet an existing one. Three rows at the
    // end show that no start emptied or replaced it.
    for (int run = 0; run < 3; ++run)
    {
        StatsManager manager(*settings);
        manager.collector().saveConnectSessionStatistics(makeSession(run));
    }
    const QStringList rows = rowsInFile(dbFile());
    ASSERT_EQ(3, rows.size());
    EXPECT_EQ(toolRow(makeSession(2)), rows[2]);
}

TEST_F(StatsManagerTest, text_fields_are_stored_as_text_and_older_blob_rows_still_read)
{
    const auto settings = sqliteSettings();
    ConnectSession written = makeSession(1);
    written.sessionId = "abc-123";
    // The hexadecimal escape ends before the letter n, which is not a hexadecimal digit, so the
    // text holds the two bytes of one accented letter followed by nt.
    written.originatingHostName = "cli\xC3\xA9nt"; //< UTF-8
    written.destinationHostEndpoint.clear(); //< empty: an empty text
    {
        StatsManager manager(*settings);
        manager.collector().saveConnectSessionStatistics(written);
    }

    // Plain text comparisons find the row; every text column holds text.
    QStringList lines;
    // In SQLite a blob never equals a text, and a NULL does not equal an empty text. The count is
    // therefore 1 only if the fields were stored as text and the empty one as an empty string.
    ASSERT_TRUE(runSqlite3(dbFile(),
        "SELECT count(*) FROM connect_session_statistics WHERE session_id = 'abc-123' "
        "AND originating_host_name = 'cli\xC3\xA9nt' AND destination_host_endpoint = ''", &lines));
    EXPECT_EQ(QStringList{"1"}, lines);
    // Checks the storage type of each text column directly, including those the previous query did
    // not compare.
    ASSERT_TRUE(runSqlite3(dbFile(),
        "SELECT typeof(session_id), typeof(originating_host_endpoint), typeof(originating_host_name), "
        "typeof(destination_host_endpoint), typeof(destination_host_name) FROM connect_session_statistics",
        &lines));
    EXPECT_EQ(QStringList{"text|text|text|text|text"}, lines);

    // A row as earlier versions wrote it, with blobs, reads back the same.
    ASSERT_TRUE(runSqlite3(dbFile(),
        "INSERT INTO connect_session_statistics (start_time_utc, end_time_utc, result_code, session_id, "
        "originating_host_endpoint, originating_host_name, destination_host_endpoint, destination_host_name) "
        "VALUES (5, 6, 2, CAST('old-1' AS BLOB), CAST('198.51.100.7:5000' AS BLOB), CAST('client' AS BLOB), "
        "'', CAST('srv.sys' AS BLOB))", &lines)) << lines.join(' ').toStdString();
    std::deque<ConnectSession> records;
    {
        // A new manager opens the same file, so this read also passes through a normal start with
        // the hand-written row present.
        StatsManager manager(*settings);
        ASSERT_EQ(vela::utils::db::DBResult::success, manager.dbInstanceController().queryExecutor().executeSelectSync(
            [&records](vela::utils::db::QueryContext* context)
            {
                return dao::rdb::DataObject().readAllRecords(context, &records);
            }));
    }
    ASSERT_EQ(2u, records.size());
    // The order is part of the check: the record saved by the manager comes first and the row
    // inserted by the tool second.
    EXPECT_EQ(written, records[0]);
    EXPECT_EQ("old-1", records[1].sessionId);
    EXPECT_EQ("198.51.100.7:5000", records[1].originatingHostEndpoint);
    EXPECT_EQ("client", records[1].originatingHostName);
    EXPECT_EQ("", records[1].destinationHostEndpoint);
    EXPECT_EQ("srv.sys", records[1].destinationHostName);
}

TEST_F(StatsManagerTest, a_record_the_database_refuses_fails_alone_in_its_transaction)
{
    // With a limit of 50, all ten records fit into a single transaction, so the refused one can
    // share it with good ones.
    const auto settings = sqliteSettings({"-stats/maxRecordsPerTransaction", "50"});
    // The start value is neither stored nor failed, so a callback that never ran would be noticed.
    // The vector has its full size from the start and is declared before the manager, so the
    // callbacks always have an element to write to, each its own.
    std::vector<SaveOutcome> outcomes(10, SaveOutcome::disabled);
    vela::test::LogCapture capture(vela::utils::log::Level::warning);
    {
        StatsManager manager(*settings);
        QStringList lines;
        // The trigger needs the table, which the manager has created by now, and it must exist
        // before the first save. It refuses only the session id used for record 4.
        ASSERT_TRUE(runSqlite3(dbFile(),
            "CREATE TRIGGER refuse BEFORE INSERT ON connect_session_statistics "
            "WHEN NEW.session_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused by test'); END", &lines))
            << lines.join(' ').toStdString();
        for (int i = 0; i < 10; ++i)
        {
            ConnectSession session = makeSession(i);
            if (i == 4)
                session.sessionId = "bad";
            manager.collector().saveConnectSessionStatistics(
                session, [&outcomes, i](SaveOutcome outcome) { outcomes[i] = outcome; });
        }
        // The destructor waits for every outcome.
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i == 4 ? SaveOutcome::failed : SaveOutcome::stored, outcomes[i]) << i;
    // Ten records less the refused one leaves nine, so the failure did not undo its neighbours.
    EXPECT_EQ(9, rowsInFile(dbFile()).size());
    EXPECT_TRUE(capture.contains("connect session statistics records were not stored"));
}

TEST_F(StatsManagerTest, absolute_database_name_is_used_as_it_is)
{
    const QString file = m_dir.filePath("elsewhere/stats.sqlite");
    // The data directory is still set, so the test can show that an absolute name takes precedence
    // and that no file appears at the usual place.
    const auto settings = sqliteSettings({"-db/name", file});
    {
        StatsManager manager(*settings);
        manager.collector().saveConnectSessionStatistics(makeSession(1));
    }
    EXPECT_FALSE(QFileInfo::exists(dbFile()));
    EXPECT_EQ(QStringList{toolRow(makeSession(1))}, rowsInFile(file));
}

TEST_F(StatsManagerTest, disabled_statistics_leave_the_table_empty)
{
    const auto settings = sqliteSettings({"-stats/enabled", "false"});
    // Stops here if the option was not understood; otherwise the checks below would be testing
    // enabled statistics.
    ASSERT_FALSE(settings->statistics().enabled);
    vela::test::LogCapture capture(vela::utils::log::Level::info);
    {
        StatsManager manager(*settings);
        for (int i = 0; i < 5; ++i)
            manager.collector().saveConnectSessionStatistics(makeSession(i));
    }
    // The select fails if the table is missing, so this shows that the table exists and is empty,
    // not merely that nothing was found.
    EXPECT_TRUE(rowsInFile(dbFile()).isEmpty());
    // Five records were offered, yet the message may appear only once, so a disabled service does
    // not fill its log.
    EXPECT_EQ(1, capture.count("Connect session statistics are disabled; records are not stored"));
}

TEST_F(StatsManagerTest, database_that_cannot_be_opened_throws_could_not_connect_to_db)
{
    QFile blocker(m_dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const auto settings = loadSettings({"-general/dataDir", blocker.fileName(), "-db/password", "pw-not-logged"});
    // Capture starts before the manager is constructed, so it covers what is logged while the
    // connection attempt fails.
    vela::test::LogCapture capture;
    try
    {
        StatsManager manager(*settings);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Could not connect to DB", e.what());
    }
    EXPECT_FALSE(capture.contains("pw-not-logged"));
}

TEST_F(StatsManagerTest, in_memory_data_object_installed_before_start_gets_every_record)
{
    // Has to come before the manager, which must find the replaced factory when it starts. It also
    // outlives the manager's block, so the records can still be read afterwards.
    ScopedInMemoryStorage memory;
    const auto settings = sqliteSettings();
    {
        StatsManager manager(*settings);
        for (int i = 0; i < 10; ++i)
            manager.collector().saveConnectSessionStatistics(makeSession(i));
    }
    ASSERT_EQ(10u, memory.storage().records().size());
    EXPECT_EQ(makeSession(9), memory.storage().records()[9]);
    EXPECT_TRUE(rowsInFile(dbFile()).isEmpty()) << "the table is still created, but nothing goes to it";
}

TEST(StatsManagerPostgreSql, records_are_readable_with_psql_and_survive_a_restart)
{
    const auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    VELA_REQUIRE_POSTGRESQL(environment);
    vela::test::PgTestSchema schema(environment);
    ASSERT_TRUE(schema.isCreated()) << schema.errorText().toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The search_path option sends unqualified table names to the schema made for this test, so
    // the service's SQL needs no change to stay inside it.
    const auto settings = loadSettings({
        "-general/dataDir", dir.path(),
        "-db/driverName", "QPSQL",
        "-db/hostName", environment.host,
        "-db/port", QString::number(environment.port),
        "-db/userName", environment.user,
        "-db/password", environment.password,
        "-db/name", environment.database,
        "-db/connectOptions", QStringLiteral("connect_timeout=5;options=-csearch_path=%1").arg(schema.name()),
        "-db/maxConnections", "2",
    });

    ConnectSession unusual = makeSession(7);
    unusual.originatingHostName = "cliént-ü";  //< UTF-8 text reaches the VARCHAR column as text
    unusual.sessionId = QByteArray(64, 's');    //< the longest session id the column takes
    {
        StatsManager manager(*settings);
        for (int i = 0; i < 5; ++i)
            manager.collector().saveConnectSessionStatistics(makeSession(i));
    }
    {
        // The second manager connects to a schema that already holds the table and five rows, and
        // adds one more.
        StatsManager manager(*settings);
        manager.collector().saveConnectSessionStatistics(unusual);
    }

    QString output;
    // psql uses a connection of its own without the search_path set above, so the table name
    // carries the schema.
    ASSERT_TRUE(environment.runPsql(toolSelect(schema.name() + ".connect_session_statistics"), &output))
        << output.toStdString();
    QStringList rows = output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(6, rows.size()) << output.toStdString();
    // Two connections may be in use, so the test does not rely on the row order. Both lists are
    // sorted as text and must then be equal.
    rows.sort();
    QStringList expected;
    for (int i = 0; i < 5; ++i)
        expected << toolRow(makeSession(i));
    expected << toolRow(unusual);
    expected.sort();
    EXPECT_EQ(expected, rows);

    // And back through the data object.
    vela::utils::db::InstanceController reader(settings->dbConnectionOptions());
    // This controller only opens the database, so the read depends on the table the managers left
    // behind.
    ASSERT_TRUE(reader.initialize());
    std::deque<ConnectSession> records;
    dao::rdb::DataObject dataObject;
    ASSERT_EQ(vela::utils::db::DBResult::success, reader.queryExecutor().executeSelectSync(
        [&](vela::utils::db::QueryContext* context) { return dataObject.readAllRecords(context, &records); }));
    ASSERT_EQ(6u, records.size());
    // Looks for records by value, again without assuming an order. The unusual one shows that the
    // non-ASCII name and the 64-character id come back unchanged.
    EXPECT_NE(std::find(records.begin(), records.end(), unusual), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), makeSession(3)), records.end());
}

} // namespace vela::hpm::stats::test
