/*
 * Checks how DbStructureUpdater prepares SQL scripts and applies them through an
 * InstanceController to a SQLite file. The first tests call the static helpers for token
 * replacement and statement splitting without a database. The others register scripts, call
 * initialize() and then query through the executor. A restart is played by destroying one
 * controller and building another on the same temporary directory, with scripts registered again
 * before initialize().
 */
#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include "platform/utils/db/instance_controller.h"
#include "tests/support/log_capture.h"

namespace vela::utils::db::test {

namespace {

// Controllers built from the same directory open the same file, which is what lets structure
// survive a restart within a test. The directory has to outlive them, since QTemporaryDir deletes
// its contents when destroyed.
ConnectionOptions sqliteOptions(const QTemporaryDir& dir)
{
    ConnectionOptions options;
    options.driverType = RdbmsDriverType::sqlite;
    options.dbName = "structure_test.sqlite";
    options.dataDirectory = dir.path();
    return options;
}

/** Names of the tables of the database, read on the executor's thread. */
QStringList tableNames(AsyncSqlQueryExecutor* executor)
{
    QStringList names;
    executor->executeSelectSync(
        [&names](QueryContext* context)
        {
            names = context->connection()->tables();
            return DBResult::success;
        });
    // Sorted so that the result can be compared with a fixed list, whatever order the driver
    // reports.
    names.sort();
    return names;
}

int rowCount(AsyncSqlQueryExecutor* executor, const QString& table)
{
    // Stays -1 when the query fails, so a missing table is not mistaken for an empty one, which
    // gives 0.
    int count = -1;
    executor->executeSelectSync(
        [&](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            // A table name cannot be bound as a parameter, so it is put into the text; the callers
            // pass fixed names.
            if (!query.prepare(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) || !query.exec()
                || !query.next())
            {
                return DBResult::statementError;
            }
            count = query.value(0).toInt();
            return DBResult::success;
        });
    return count;
}

} // namespace

TEST(DbStructureUpdater, tokens_are_replaced_per_driver)
{
    const QByteArray script = "CREATE TABLE t (id %bigint_primary_key_auto_increment%, data %blob%)";
    EXPECT_EQ("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, data BLOB)",
        DbStructureUpdater::fixSqlForDriver(script, RdbmsDriverType::sqlite));
    EXPECT_EQ("CREATE TABLE t (id BIGSERIAL PRIMARY KEY, data BYTEA)",
        DbStructureUpdater::fixSqlForDriver(script, RdbmsDriverType::postgresql));
}

TEST(DbStructureUpdater, scripts_split_at_semicolons_outside_quotes_and_comments)
{
    // Four traps in one script: a semicolon inside a comment, an empty statement between two
    // semicolons, semicolons inside a quoted identifier and a string literal, and a last statement
    // with no semicolon. Three statements must remain, with the comment dropped.
    const auto statements = DbStructureUpdater::splitStatements(
        "CREATE TABLE a (x INTEGER);\n"
        "-- a comment; with a semicolon\n"
        "INSERT INTO a (x) VALUES (1); ;\n"
        "CREATE TABLE \"b;c\" (y VARCHAR(8) DEFAULT 'p;q')");
    // Stops the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(3u, statements.size());
    EXPECT_EQ("CREATE TABLE a (x INTEGER)", statements[0]);
    EXPECT_EQ("INSERT INTO a (x) VALUES (1)", statements[1]);
    EXPECT_EQ("CREATE TABLE \"b;c\" (y VARCHAR(8) DEFAULT 'p;q')", statements[2]);
}

TEST(DbStructureUpdater, each_script_runs_once_and_a_restart_finds_the_structure_in_place)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The seeded row is the witness for later starts: a second run of this script would either
    // fail on the existing table or add another row.
    const QByteArray first = "CREATE TABLE items (id %bigint_primary_key_auto_increment%, name VARCHAR(32));"
        "INSERT INTO items (name) VALUES ('seed')";
    const QByteArray second = "CREATE TABLE notes (text VARCHAR(64))";

    {
        // The block ends the controller's life before the next one opens the same file.
        InstanceController controller(sqliteOptions(dir));
        controller.dbStructureUpdater().addUpdateScript(first);
        ASSERT_TRUE(controller.initialize());
        // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT, so it appears
        // although no script names it.
        EXPECT_EQ(QStringList({"db_structure_version", "items", "sqlite_sequence"}),
            tableNames(&controller.queryExecutor()));
        EXPECT_EQ(1, rowCount(&controller.queryExecutor(), "items"));
    }
    {
        // Restart with one more script: only the new one runs.
        InstanceController controller(sqliteOptions(dir));
        controller.dbStructureUpdater().addUpdateScript(first);
        controller.dbStructureUpdater().addUpdateScript(second);
        ASSERT_TRUE(controller.initialize());
        EXPECT_EQ(1, rowCount(&controller.queryExecutor(), "items"));
        EXPECT_EQ(0, rowCount(&controller.queryExecutor(), "notes"));
    }
    {
        InstanceController controller(sqliteOptions(dir));
        controller.dbStructureUpdater().addUpdateScript(first);
        controller.dbStructureUpdater().addUpdateScript(second);
        ASSERT_TRUE(controller.initialize());
        EXPECT_EQ(1, rowCount(&controller.queryExecutor(), "items"));
        // After three starts and two scripts there is still a single row, so the version is
        // updated in place and not appended per start or script.
        EXPECT_EQ(1, rowCount(&controller.queryExecutor(), "db_structure_version"));
    }
}

TEST(DbStructureUpdater, a_failing_script_fails_initialization_and_leaves_nothing_half_done)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vela::test::LogCapture capture(log::Level::error);
    {
        InstanceController controller(sqliteOptions(dir));
        controller.dbStructureUpdater().addUpdateScript("CREATE TABLE good (x INTEGER)");
        // The closing parenthesis is left out on purpose to make this script fail. The log message
        // counts scripts from 1, so this one is update 2.
        controller.dbStructureUpdater().addUpdateScript("CREATE TABLE broken (x INTEGER");
        EXPECT_FALSE(controller.initialize());
    }
    EXPECT_TRUE(capture.contains("Structure update 2 failed"));

    // The transaction was rolled back: the first script did not stay behind half applied.
    InstanceController controller(sqliteOptions(dir));
    // Both halves of a rollback are covered. Had the table stayed, this CREATE TABLE would fail;
    // had only the version stayed, the script would be skipped and the row count would be -1
    // instead of 0.
    controller.dbStructureUpdater().addUpdateScript("CREATE TABLE good (x INTEGER)");
    ASSERT_TRUE(controller.initialize());
    EXPECT_EQ(0, rowCount(&controller.queryExecutor(), "good"));
}

TEST(DbStructureUpdater, per_driver_script_counts_as_a_step_for_every_driver)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        InstanceController controller(sqliteOptions(dir));
        controller.dbStructureUpdater().addUpdateScript("CREATE TABLE a (x INTEGER)");
        // The map has no entry for SQLite, so nothing runs here, yet the step must still move the
        // version on.
        controller.dbStructureUpdater().addUpdateScript(
            std::map<RdbmsDriverType, QByteArray>{{RdbmsDriverType::postgresql, "ALTER TABLE a ADD y INT"}});
        ASSERT_TRUE(controller.initialize());
    }
    InstanceController controller(sqliteOptions(dir));
    // Progress is kept as a number, so the same scripts are registered again in the same order,
    // with the new one last.
    controller.dbStructureUpdater().addUpdateScript("CREATE TABLE a (x INTEGER)");
    controller.dbStructureUpdater().addUpdateScript(
        std::map<RdbmsDriverType, QByteArray>{{RdbmsDriverType::postgresql, "ALTER TABLE a ADD y INT"}});
    controller.dbStructureUpdater().addUpdateScript("CREATE TABLE b (x INTEGER)");
    ASSERT_TRUE(controller.initialize());
    EXPECT_EQ(0, rowCount(&controller.queryExecutor(), "b"));

    int version = -1;
    controller.queryExecutor().executeSelectSync(
        [&version](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            if (!query.exec("SELECT version FROM db_structure_version") || !query.next())
                return DBResult::ioError;
            version = query.value(0).toInt();
            return DBResult::success;
        });
    // One for table a, one for the step that is empty on SQLite, one for table b. Without counting
    // the empty step this would be 2.
    EXPECT_EQ(3, version);
}

} // namespace vela::utils::db::test
