/*
 * Runs the database layer against a real PostgreSQL server: structure updates, transactions, a
 * refused login and recovery from lost connections. Each test first requires a server; those that
 * write then create a schema of their own and pass its name in the connection options. Work goes
 * in through the controller's executor, and results are read back with psql, a separate session
 * that sees only what was committed. Rows there must be named with the schema, as psql is not
 * given the search path.
 */
#include <gtest/gtest.h>

#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include "platform/utils/db/instance_controller.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/support/log_capture.h"

namespace vela::utils::db::test {

namespace {

// The 16 character limit on name is what a later test uses to make an insert fail on the server.
const QByteArray kItemsTable =
    "CREATE TABLE items (id %bigint_primary_key_auto_increment%, value BIGINT, name VARCHAR(16))";

// Tells a statement that cannot be prepared (statementError) from one that fails when run
// (ioError); the rollback test expects the latter.
DBResult insert(QueryContext* context, qint64 value, const QString& name)
{
    QSqlQuery query(*context->connection());
    if (!query.prepare("INSERT INTO items (value, name) VALUES (:value, :name)"))
        return DBResult::statementError;
    query.bindValue(":value", value);
    query.bindValue(":name", name);
    return query.exec() ? DBResult::success : DBResult::ioError;
}

/** The server process of the executor's only connection. */
qint64 backendPidOf(AsyncSqlQueryExecutor* executor)
{
    // Remains 0 when the query fails, which callers check, since 0 is not the id of a server
    // process.
    qint64 pid = 0;
    executor->executeSelectSync(
        [&pid](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            if (!query.prepare("SELECT pg_backend_pid()") || !query.exec() || !query.next())
                return DBResult::ioError;
            pid = query.value(0).toLongLong();
            return DBResult::success;
        });
    return pid;
}

} // namespace

TEST(PostgreSql, structure_is_applied_once_and_work_runs_in_transactions)
{
    const auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    // May return from the test, so it comes before anything is created on the server.
    VELA_REQUIRE_POSTGRESQL(environment);
    // Declared before the controllers, so it is destroyed after them and the schema is dropped
    // once their connections are done.
    vela::test::PgTestSchema schema(environment);
    ASSERT_TRUE(schema.isCreated()) << schema.errorText().toStdString();

    {
        InstanceController controller(environment.connectionOptions(schema.name()));
        controller.dbStructureUpdater().addUpdateScript(kItemsTable);
        ASSERT_TRUE(controller.initialize());
        auto& executor = controller.queryExecutor();

        // 1766000000000 does not fit in 32 bits, so the row read back later also shows that the
        // value keeps its full width through binding.
        EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
            [](QueryContext* context) { return insert(context, 1766000000000LL, "kept"); }));
        // A failing statement rolls back the whole update, the statement before it included.
        EXPECT_EQ(DBResult::ioError, executor.executeUpdateSync(
            [](QueryContext* context)
            {
                // This insert succeeds by itself, so its absence at the end can only come from the
                // rollback. The next name has 37 characters, PostgreSQL rejects it, and the
                // returned ioError fails the update.
                EXPECT_EQ(DBResult::success, insert(context, 2, "rolled back"));
                return insert(context, 3, "a name longer than sixteen characters");
            }));
        // The connection is usable afterwards.
        EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
            [](QueryContext* context) { return insert(context, 4, "after"); }));
    }
    {
        InstanceController controller(environment.connectionOptions(schema.name()));
        controller.dbStructureUpdater().addUpdateScript(kItemsTable);
        ASSERT_TRUE(controller.initialize()) << "the second start must find the table in place";
    }

    QString output;
    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT value, name FROM %1.items ORDER BY id").arg(schema.name()), &output))
        << output.toStdString();
    // The id column is not selected because rolled back inserts can leave gaps in a PostgreSQL
    // sequence; ordering by it still gives insertion order.
    EXPECT_EQ("1766000000000|kept\n4|after\n", output.toStdString());

    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT version FROM %1.db_structure_version").arg(schema.name()), &output))
        << output.toStdString();
    // One script was registered on both starts, so the version stays 1.
    EXPECT_EQ("1\n", output.toStdString());
}

TEST(PostgreSql, wrong_password_fails_without_logging_it)
{
    auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    // The probe logs in with the configured password, so the failure below is not caused by an
    // absent server.
    VELA_REQUIRE_POSTGRESQL(environment);

    vela::test::LogCapture capture;
    auto options = environment.connectionOptions();
    options.password = "wrong-password-never-logged";
    InstanceController controller(options);
    EXPECT_FALSE(controller.initialize());
    EXPECT_FALSE(capture.contains("wrong-password-never-logged"));
    // Shows that the failure did reach the log, so the check above does not pass merely because
    // nothing was captured.
    EXPECT_TRUE(capture.contains("Could not connect to"));
}

TEST(PostgreSql, lost_connection_is_reopened_for_the_next_work)
{
    const auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    VELA_REQUIRE_POSTGRESQL(environment);
    vela::test::PgTestSchema schema(environment);
    ASSERT_TRUE(schema.isCreated()) << schema.errorText().toStdString();

    InstanceController controller(environment.connectionOptions(schema.name()));
    controller.dbStructureUpdater().addUpdateScript(kItemsTable);
    ASSERT_TRUE(controller.initialize());
    auto& executor = controller.queryExecutor();

    // The process id identifies the server side of the connection; a different one later proves
    // that it was reopened.
    const qint64 backendPid = backendPidOf(&executor);
    ASSERT_NE(0, backendPid);

    QString output;
    // Ends the session from outside, so the executor gets no notice until it next uses the
    // connection.
    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT pg_terminate_backend(%1)").arg(backendPid), &output)) << output.toStdString();

    // The update that finds the connection gone still runs, on a reopened connection.
    vela::test::LogCapture capture(vela::utils::log::Level::warning);
    EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context) { return insert(context, 1, "after reopen"); }));
    // The loss shows when the transaction is begun, before the insert has run, so running the work
    // on a new connection cannot insert the row twice.
    EXPECT_TRUE(capture.contains("Could not begin a transaction"));

    // A select finds out only by failing; the next work gets a reopened connection.
    const qint64 reopenedPid = backendPidOf(&executor);
    ASSERT_NE(0, reopenedPid);
    // Unequal ids confirm the reopening; the second session is then ended in the same way.
    ASSERT_NE(backendPid, reopenedPid);
    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT pg_terminate_backend(%1)").arg(reopenedPid), &output)) << output.toStdString();
    EXPECT_NE(DBResult::success, executor.executeSelectSync(
        [](QueryContext* context)
        {
            QSqlQuery query(*context->connection());
            return query.prepare("SELECT 1") && query.exec() ? DBResult::success : DBResult::ioError;
        }));
    EXPECT_TRUE(capture.contains("is reopened before the next work"));
    EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
        [](QueryContext* context) { return insert(context, 2, "after select"); }));

    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT value, name FROM %1.items ORDER BY id").arg(schema.name()), &output))
        << output.toStdString();
    // Exactly one row for each update: neither was lost with its connection nor run twice.
    EXPECT_EQ("1|after reopen\n2|after select\n", output.toStdString());
}

} // namespace vela::utils::db::test
