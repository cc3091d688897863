#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include "platform/utils/assert.h"
#include "platform/utils/db/db_structure_updater.h"
#include "src/statistics/connection_statistics_info.h"
#include "tests/src/statistics/statistics_test_helpers.h"

namespace vela::hpm::stats::test {

using namespace std::chrono;
using vela::utils::db::DbStructureUpdater;
using vela::utils::db::RdbmsDriverType;

namespace {

ConnectSession sampleSession()
{
    ConnectSession session;
    session.startTime = system_clock::time_point(milliseconds(1766419200123));
    session.endTime = system_clock::time_point(milliseconds(1766419201456));
    session.resultCode = api::NatTraversalResultCode::udtConnectFailed;
    session.sessionId = "{5b4f0e6e-3c44-4cf8-9f0a-0d2a1b7e9c11}";
    session.originatingHostEndpoint = "192.0.2.10:40001";
    session.originatingHostName = "client-7";
    session.destinationHostEndpoint = "198.51.100.4:7001";
    session.destinationHostName = "server1.system1";
    session.answerTime = system_clock::time_point(milliseconds(1766419200456));
    session.connectionMethods = api::ConnectionMethod::udpHolePunching | api::ConnectionMethod::proxy;
    return session;
}

/** An in-memory SQLite database with the statistics table, used on the test thread. */
class StatisticsTable
{
public:
    StatisticsTable():
        m_name(QStringLiteral("stats_info_test_%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(QStringLiteral(":memory:"));
        m_ok = m_db.open();
        QString error;
        m_ok = m_ok && createStatisticsTable(&m_db, RdbmsDriverType::sqlite, &error);
        EXPECT_TRUE(m_ok) << error.toStdString();
    }

    ~StatisticsTable()
    {
        m_db.close();
        // The member handle must let go of the connection before removeDatabase(), or Qt warns
        // that the connection is still in use.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }

    bool isOk() const { return m_ok; }
    QSqlDatabase& db() { return m_db; }

    bool insert(const ConnectSession& session)
    {
        QSqlQuery query(m_db);
        if (!query.prepare(QString::fromLatin1(kInsertConnectSessionStatement)))
            return false;
        // Values are bound after prepare(), since preparing a statement resets the query's earlier
        // state.
        bind(session, &query);
        return query.exec();
    }

    std::deque<ConnectSession> selectAll(const QString& statement = QString::fromLatin1(kSelectConnectSessionStatement))
    {
        std::deque<ConnectSession> sessions;
        QSqlQuery query(m_db);
        // Has to be set before the query is executed; it lets the driver avoid caching rows that
        // are read just once, front to back.
        query.setForwardOnly(true);
        // Non-fatal checks, because gtest's fatal ones can only be used in functions returning
        // void. A failed statement is reported here and the test goes on with whatever was
        // fetched.
        EXPECT_TRUE(query.prepare(statement)) << query.lastError().text().toStdString();
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        fetchAll(&query, &sessions);
        return sessions;
    }

private:
    /** Unique connection name. */
    QString m_name;
    /** The connection. */
    QSqlDatabase m_db;
    /** Whether opening and creating the table worked. */
    bool m_ok = false;
};

} // namespace

TEST(ConnectSession, default_record_has_epoch_times_zero_code_and_empty_strings)
{
    const ConnectSession session;
    EXPECT_EQ(0, session.startTime.time_since_epoch().count());
    EXPECT_EQ(0, session.endTime.time_since_epoch().count());
    EXPECT_EQ(0, static_cast<int>(session.resultCode));
    EXPECT_TRUE(session.sessionId.isEmpty());
    EXPECT_TRUE(session.originatingHostEndpoint.isEmpty());
    EXPECT_TRUE(session.originatingHostName.isEmpty());
    EXPECT_TRUE(session.destinationHostEndpoint.isEmpty());
    EXPECT_TRUE(session.destinationHostName.isEmpty());
    EXPECT_EQ(ConnectSession(), session);
}

TEST(ConnectSession, records_differing_in_any_one_field_are_unequal)
{
    using Change = void (*)(ConnectSession*);
    const Change changes[] = {
        [](ConnectSession* s) { s->startTime += nanoseconds(1); },
        [](ConnectSession* s) { s->endTime += nanoseconds(1); },
        [](ConnectSession* s) { s->resultCode = api::NatTraversalResultCode::ok; },
        [](ConnectSession* s) { s->sessionId += "x"; },
        [](ConnectSession* s) { s->originatingHostEndpoint = "192.0.2.10:40002"; },
        [](ConnectSession* s) { s->originatingHostName = "client-8"; },
        [](ConnectSession* s) { s->destinationHostEndpoint = "198.51.100.4:7002"; },
        [](ConnectSession* s) { s->destinationHostName = QByteArray("server1.system1\0", 16); },
        [](ConnectSession* s) { s->answerTime += milliseconds(1); },
        [](ConnectSession* s) { s->connectionMethods = api::ConnectionMethod::udpHolePunching; },
    };
    const ConnectSession original = sampleSession();
    EXPECT_EQ(original, sampleSession());
    for (std::size_t i = 0; i < std::size(changes); ++i)
    {
        ConnectSession changed = original;
        changes[i](&changed);
        EXPECT_NE(original, changed) << "field " << i;
        EXPECT_FALSE(original == changed) << "field " << i;
    }
}

TEST(ConnectSessionSql, table_has_the_columns_in_order)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    QSqlQuery info(table.db());
    ASSERT_TRUE(info.exec(QStringLiteral("PRAGMA table_info(connect_session_statistics)")));
    QStringList columns;
    while (info.next())
        columns << info.value(1).toString() + " " + info.value(2).toString();
    EXPECT_EQ(QStringList({
        "id INTEGER", "start_time_utc INTEGER", "end_time_utc INTEGER", "result_code INTEGER",
        "session_id VARCHAR(64)", "originating_host_endpoint VARCHAR(256)",
        "originating_host_name VARCHAR(256)", "destination_host_endpoint VARCHAR(256)",
        "destination_host_name VARCHAR(256)", "answer_time_utc BIGINT", "connection_methods INTEGER"}), columns);
}

TEST(ConnectSessionSql, record_round_trips_and_times_lose_their_sub_millisecond_part)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());

    ConnectSession whole = sampleSession();
    ConnectSession fractional = sampleSession();
    // This is 1500 ms plus 999 ns, so only the 999 ns should be lost on the way to the database.
    fractional.startTime = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(1'500'000'999)));
    ASSERT_TRUE(table.insert(whole));
    ASSERT_TRUE(table.insert(fractional));

    QSqlQuery raw(table.db());
    // Reads the stored integers directly, which proves that the loss happens when writing, not
    // when reading. Ordering by id gives the rows in the order they were inserted.
    ASSERT_TRUE(raw.exec(QStringLiteral("SELECT start_time_utc FROM connect_session_statistics ORDER BY id")));
    ASSERT_TRUE(raw.next());
    EXPECT_EQ(1766419200123ULL, raw.value(0).toULongLong());
    ASSERT_TRUE(raw.next());
    EXPECT_EQ(1500ULL, raw.value(0).toULongLong());

    const auto sessions = table.selectAll();
    ASSERT_EQ(2u, sessions.size());
    EXPECT_EQ(whole, sessions[0]) << sessions[0].toString().toStdString();
    EXPECT_EQ(1'500'000'000, duration_cast<nanoseconds>(sessions[1].startTime.time_since_epoch()).count());
    // The record differs from its source until the source is cut to 1500 ms as well; equality
    // after that shows that no other field changed.
    EXPECT_NE(fractional, sessions[1]);
    fractional.startTime = system_clock::time_point(milliseconds(1500));
    EXPECT_EQ(fractional, sessions[1]);
}

TEST(ConnectSessionSql, default_record_stores_zeros_and_empty_strings_and_reads_back_equal)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    ASSERT_TRUE(table.insert(ConnectSession()));

    QSqlQuery raw(table.db());
    // Joining type and value tells an empty string from NULL: an empty string gives "text:0",
    // while joining with NULL gives NULL, which reads as an empty entry in the list. The type also
    // rules out blobs.
    ASSERT_TRUE(raw.exec(QStringLiteral(
        "SELECT typeof(start_time_utc) || ':' || start_time_utc, typeof(end_time_utc) || ':' || end_time_utc, "
        "typeof(result_code) || ':' || result_code, "
        "typeof(session_id) || ':' || length(session_id), "
        "typeof(originating_host_endpoint) || ':' || length(originating_host_endpoint), "
        "typeof(originating_host_name) || ':' || length(originating_host_name), "
        "typeof(destination_host_endpoint) || ':' || length(destination_host_endpoint), "
        "typeof(destination_host_name) || ':' || length(destination_host_name) "
        "FROM connect_session_statistics")));
    ASSERT_TRUE(raw.next());
    QStringList stored;
    for (int i = 0; i < 8; ++i)
        stored << raw.value(i).toString();
    EXPECT_EQ(QStringList({"integer:0", "integer:0", "integer:0",
        "text:0", "text:0", "text:0", "text:0", "text:0"}), stored);

    const auto sessions = table.selectAll();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(ConnectSession(), sessions[0]);
}

TEST(ConnectSessionSql, session_never_answered_stores_no_answer_time)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    ConnectSession unanswered = sampleSession();
    unanswered.answerTime = system_clock::time_point();
    unanswered.connectionMethods = 0;
    ASSERT_TRUE(table.insert(unanswered));
    ASSERT_TRUE(table.insert(sampleSession()));

    QSqlQuery raw(table.db());
    ASSERT_TRUE(raw.exec(QStringLiteral(
        "SELECT typeof(answer_time_utc), answer_time_utc, connection_methods FROM connect_session_statistics ORDER BY id")));
    ASSERT_TRUE(raw.next());
    EXPECT_EQ(QStringLiteral("null"), raw.value(0).toString());
    EXPECT_EQ(0, raw.value(2).toInt());
    ASSERT_TRUE(raw.next());
    EXPECT_EQ(1766419200456LL, raw.value(1).toLongLong());
    EXPECT_EQ(5, raw.value(2).toInt());

    const auto sessions = table.selectAll();
    ASSERT_EQ(2u, sessions.size());
    EXPECT_EQ(unanswered, sessions[0]) << sessions[0].toString().toStdString();
    EXPECT_EQ(sampleSession(), sessions[1]) << sessions[1].toString().toStdString();
}

TEST(ConnectSessionSql, missing_column_leaves_its_field_at_the_default)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    ASSERT_TRUE(table.insert(sampleSession()));

    QSqlQuery query(table.db());
    ASSERT_TRUE(query.exec(QStringLiteral(
        "SELECT start_time_utc AS \"startTime\", session_id AS \"sessionId\" FROM connect_session_statistics")));
    const auto indices = mapping(query, static_cast<const ConnectSession*>(nullptr));
    EXPECT_EQ(std::vector<int>({0, -1, -1, 1, -1, -1, -1, -1, -1, -1}), indices.fieldIndices);

    const auto sessions = table.selectAll(QStringLiteral(
        "SELECT start_time_utc AS \"startTime\", result_code AS \"resultCode\", "
        "session_id AS \"sessionId\" FROM connect_session_statistics"));
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(sampleSession().startTime, sessions[0].startTime);
    EXPECT_EQ(system_clock::time_point(), sessions[0].endTime);
    EXPECT_EQ(sampleSession().resultCode, sessions[0].resultCode);
    EXPECT_EQ(sampleSession().sessionId, sessions[0].sessionId);
    EXPECT_TRUE(sessions[0].destinationHostName.isEmpty());
}

TEST(ConnectSessionSql, non_numeric_result_code_reads_as_zero)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    QSqlQuery insert(table.db());
    ASSERT_TRUE(insert.prepare(QStringLiteral(
        "INSERT INTO connect_session_statistics (start_time_utc, result_code, session_id) "
        "VALUES (:time, :code, :id)")));
    insert.bindValue(QStringLiteral(":time"), 42);
    // SQLite accepts this in an INTEGER column: text that does not look like a number is kept as
    // text, so the reader really meets a string.
    insert.bindValue(QStringLiteral(":code"), QStringLiteral("not a number"));
    insert.bindValue(QStringLiteral(":id"), QStringLiteral("text id"));
    ASSERT_TRUE(insert.exec());

    const auto sessions = table.selectAll();
    ASSERT_EQ(1u, sessions.size());
    // The bad code turns into 0 without spoiling the rest of the row, whose id and time are still
    // checked below.
    EXPECT_EQ(0, static_cast<int>(sessions[0].resultCode));
    EXPECT_EQ(QByteArray("text id"), sessions[0].sessionId);
    // The stored 42 is in milliseconds, which makes 42,000,000 ns.
    EXPECT_EQ(42'000'000, duration_cast<nanoseconds>(sessions[0].startTime.time_since_epoch()).count());

    // The conversions alone, for values no driver gave us here.
    EXPECT_EQ(api::NatTraversalResultCode::timedOut, resultCodeFromSqlValue(QVariant(QStringLiteral("10"))));
    EXPECT_EQ(0, static_cast<int>(resultCodeFromSqlValue(QVariant())));
    // A number is turned into its decimal digits, not into raw bytes.
    EXPECT_EQ(QByteArray("12"), bytesFromSqlValue(QVariant(12)));
    EXPECT_TRUE(bytesFromSqlValue(QVariant()).isEmpty());
}

TEST(ConnectSessionSql, short_mapping_is_reported_and_the_mapped_members_are_read)
{
    StatisticsTable table;
    ASSERT_TRUE(table.isOk());
    ASSERT_TRUE(table.insert(sampleSession()));

    QSqlQuery query(table.db());
    ASSERT_TRUE(query.exec(QString::fromLatin1(kSelectConnectSessionStatement)));
    // Moves to the first row; before next() the query is not positioned on a record whose values
    // could be fetched.
    ASSERT_TRUE(query.next());

    KwSqlIndexMapping shortMapping;
    // Covers only the first two of the eight fields, the start and end times.
    shortMapping.fieldIndices = {0, 1};
    ConnectSession session;
    // Compared as a difference, so assertion failures counted earlier in the process do not
    // matter.
    const auto failuresBefore = vela::utils::assertionFailureCount();
    fetch(shortMapping, query.record(), &session);
    // One failure for the whole call, not one for each of the six unmapped fields.
    EXPECT_EQ(failuresBefore + 1, vela::utils::assertionFailureCount());
    EXPECT_EQ(sampleSession().startTime, session.startTime);
    EXPECT_EQ(sampleSession().endTime, session.endTime);
    // sessionId has no entry in the mapping and keeps the empty value of the fresh record,
    // although the row holds one.
    EXPECT_TRUE(session.sessionId.isEmpty());
}

} // namespace vela::hpm::stats::test
