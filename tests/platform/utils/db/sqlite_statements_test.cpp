/*
 * Checks a cache of prepared SQLite statements against two real database files. The test follows
 * one SqliteStatements object as it hands out a statement twice, moves to another connection,
 * meets SQL that does not prepare and is cleared. Whether statements were really finalized is read
 * from the result of closing each connection.
 */
#include <memory>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include "platform/utils/db/sqlite_statements.h"

namespace vela::utils::db::test {

namespace {

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// The deleter uses sqlite3_close_v2, which tolerates leftover statements, so a test that fails
// early still cleans up.
Database openDatabase(const QString& path)
{
    sqlite3* database = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.toUtf8().constData(), &database));
    return Database(database, &sqlite3_close_v2);
}

// Starts from SQLITE_ROW to enter the loop and returns the first other code: SQLITE_DONE at the
// end, or an error.
int stepAll(sqlite3_stmt* statement)
{
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW)
        result = sqlite3_step(statement);
    return result;
}

} // namespace

TEST(SqliteStatements, keeps_each_statement_reset_and_finalizes_before_its_connection_closes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Database first = openDatabase(dir.filePath("first.sqlite"));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(first.get(), "CREATE TABLE t(v INTEGER)", nullptr, nullptr, nullptr));

    SqliteStatements statements;
    const QByteArray insert("INSERT INTO t(v) VALUES (?)");
    sqlite3_stmt* statement = statements.get(first.get(), insert);
    ASSERT_TRUE(statement);
    ASSERT_EQ(SQLITE_OK, sqlite3_bind_int(statement, 1, 7));
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(statement));

    // The same statement again, reset and without the last bindings: it inserts NULL.
    EXPECT_EQ(statement, statements.get(first.get(), insert));
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(statement));
    sqlite3_stmt* count = statements.get(first.get(), "SELECT count(*), count(v) FROM t");
    ASSERT_TRUE(count);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
    // Two rows, of which count(v) skips the NULL one.
    EXPECT_EQ(2, sqlite3_column_int(count, 0));
    EXPECT_EQ(1, sqlite3_column_int(count, 1));

    // Asked on another connection (the first was reopened), it lets the first one go: SQLite
    // closes no connection that still has a statement.
    Database second = openDatabase(dir.filePath("second.sqlite"));
    EXPECT_TRUE(statements.get(second.get(), "SELECT 1"));
    // Plain sqlite3_close returns SQLITE_BUSY while a statement remains, and release() keeps the
    // deleter from closing again.
    EXPECT_EQ(SQLITE_OK, sqlite3_close(first.release()));

    EXPECT_FALSE(statements.get(second.get(), "SELECT FROM nowhere")) << "a statement that does not prepare";
    EXPECT_EQ(SQLITE_DONE, stepAll(statements.get(second.get(), "SELECT 1")));
    // Must precede the close, as the cache still holds statements of this connection.
    statements.clear();
    EXPECT_EQ(SQLITE_OK, sqlite3_close(second.release()));
}

} // namespace vela::utils::db::test
