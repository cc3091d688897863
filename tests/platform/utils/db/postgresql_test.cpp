#include <gtest/gtest.h>

#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include "platform/utils/db/instance_controller.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/support/log_capture.h"

namespace vela::utils::db::test {

namespace {

const QByteArray kItemsTable =
    "CREATE TABLE items (id %bigint_primary_key_auto_increment%, value BIGINT, name VARCHAR(16))";

DBResult insert(QueryContext* context, qint64 value, const QString& name)
{
    QSqlQuery query(*context->connection());
    if (!query.prepare("INSERT INTO items (value, name) VALUES (:value, :name)"))
        return DBResult::statementError;
    query.bindValue(":value", value);
    query.bindValue(":name", name);
    return query.exec() ? DBResult::success : DBResult::ioError;
}

} // namespace

TEST(PostgreSql, structure_is_applied_once_and_work_runs_in_transactions)
{
    const auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    VELA_REQUIRE_POSTGRESQL(environment);
    vela::test::PgTestSchema schema(environment);
    ASSERT_TRUE(schema.isCreated()) << schema.errorText().toStdString();

    {
        InstanceController controller(environment.connectionOptions(schema.name()));
        controller.dbStructureUpdater().addUpdateScript(kItemsTable);
        ASSERT_TRUE(controller.initialize());
        auto& executor = controller.queryExecutor();

        EXPECT_EQ(DBResult::success, executor.executeUpdateSync(
            [](QueryContext* context) { return insert(context, 1766000000000LL, "kept"); }));
        // A failing statement rolls back the whole update, the statement before it included.
        EXPECT_EQ(DBResult::ioError, executor.executeUpdateSync(
            [](QueryContext* context)
            {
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
    EXPECT_EQ("1766000000000|kept\n4|after\n", output.toStdString());

    ASSERT_TRUE(environment.runPsql(
        QStringLiteral("SELECT version FROM %1.db_structure_version").arg(schema.name()), &output))
        << output.toStdString();
    EXPECT_EQ("1\n", output.toStdString());
}

TEST(PostgreSql, wrong_password_fails_without_logging_it)
{
    auto environment = vela::test::PgTestEnvironment::fromEnvironment();
    VELA_REQUIRE_POSTGRESQL(environment);

    vela::test::LogCapture capture;
    auto options = environment.connectionOptions();
    options.password = "wrong-password-never-logged";
    InstanceController controller(options);
    EXPECT_FALSE(controller.initialize());
    EXPECT_FALSE(capture.contains("wrong-password-never-logged"));
    EXPECT_TRUE(capture.contains("Could not connect to"));
}

} // namespace vela::utils::db::test
