/*
 * Runs the session outcome report against a real database, once on SQLite and once on PostgreSQL,
 * and compares its JSON with literals written by hand. The fixture opens a database for the test,
 * rows go in through the data object or by plain SQL for rows in the older form, and the report is
 * then read inside a select on the same controller. Expected numbers follow from the offsets and
 * latencies of the inserted sessions, so changing a row means recalculating totals, steps and
 * percentiles. The last tests need no database and check percentile ranks, step counts and key
 * names directly.
 */
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "src/statistics/dao/rdb/instance_controller.h"
#include "src/statistics/dao/rdb/rdb_data_object.h"
#include "src/statistics/outcome_query.h"
#include "tests/platform/utils/db/pg_test_environment.h"
#include "tests/src/statistics/statistics_test_helpers.h"

namespace vela::hpm::stats::test {

using namespace std::chrono;
using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;
using vela::utils::db::RdbmsDriverType;

namespace {

// Falls on a whole minute, so with a step of one minute the steps start at 16:00, 16:01 and 16:02.
constexpr qint64 kSince = 1766419200000; //< 2025-12-22T16:00:00Z
// In milliseconds; the report shows this step as stepSeconds 60.
constexpr qint64 kStep = 60'000;

/** A session starting `offsetMs` after kSince; answerMs < 0: never answered. */
ConnectSession session(
    qint64 offsetMs, api::NatTraversalResultCode code, qint64 answerMs, qint64 resultMs,
    api::ConnectionMethods methods = api::ConnectionMethod::udpHolePunching)
{
    // Both durations count from the start, so session(1'000, ok, 20, 200) starts one second into
    // the range, is answered 20 ms later and ends 200 ms after its start.
    ConnectSession result;
    result.startTime = system_clock::time_point(milliseconds(kSince + offsetMs));
    result.endTime = result.startTime + milliseconds(resultMs);
    // Without an answer the field keeps its default value, and the session is then left out of the
    // answer latencies while still counting as a session.
    if (answerMs >= 0)
        result.answerTime = result.startTime + milliseconds(answerMs);
    result.resultCode = code;
    result.connectionMethods = methods;
    // The offset doubles as the session id, which tells the rows of a test apart.
    result.sessionId = QByteArray::number(offsetMs);
    result.destinationHostName = "server1.system1";
    return result;
}

/** The statistics database of one driver, brought to the current structure. */
class OutcomeQueryTest: public ::testing::TestWithParam<RdbmsDriverType>
{
protected:
    // Choosing the driver happens here only; after this the tests work through m_controller and,
    // apart from the index lookup, don't ask which database is behind it.
    void SetUp() override
    {
        vela::utils::db::ConnectionOptions options;
        if (GetParam() == RdbmsDriverType::postgresql)
        {
            m_environment = vela::test::PgTestEnvironment::fromEnvironment();
            VELA_REQUIRE_POSTGRESQL(*m_environment);
            m_schema = std::make_unique<vela::test::PgTestSchema>(*m_environment);
            ASSERT_TRUE(m_schema->isCreated()) << m_schema->errorText().toStdString();
            // Directs the connection to the schema made for the test, which is also where the
            // index test looks, through current_schema().
            options = m_environment->connectionOptions(m_schema->name());
        }
        else
        {
            ASSERT_TRUE(m_dir.isValid());
            options.driverType = RdbmsDriverType::sqlite;
            options.dbName = QStringLiteral("statistics.sqlite");
            options.dataDirectory = m_dir.path();
        }
        // Must come last, as it takes the finished options. The tests insert right after it, so
        // the tables have to exist once the constructor returns.
        m_controller = std::make_unique<dao::rdb::InstanceController>(options);
    }

    // The controller goes before the schema, because its connections work inside that schema.
    // GoogleTest also calls this when SetUp stopped at a failed assertion; resetting a pointer
    // that was never filled does nothing.
    void TearDown() override
    {
        m_controller.reset();
        m_schema.reset();
    }

    // An ASSERT in a helper leaves only the helper, so after a failed insert the test body still
    // runs on to its own checks.
    void insert(const std::vector<ConnectSession>& sessions)
    {
        ASSERT_EQ(DBResult::success, m_controller->queryExecutor().executeUpdateSync(
            [&sessions](QueryContext* context)
            {
                return dao::rdb::DataObject().saveAll(context, sessions, nullptr);
            }));
    }

    /** A row as older versions wrote it: no answer time, no connection methods. */
    void insertOldRow(qint64 offsetMs, int resultCode, qint64 resultMs)
    {
        // Plain SQL is used because the row must leave out two columns that the data object knows.
        // The report then counts it under the method key "unknown" and gives it no answer latency.
        ASSERT_EQ(DBResult::success, m_controller->queryExecutor().executeUpdateSync(
            [=](QueryContext* context)
            {
                QSqlQuery query(*context->connection());
                if (!query.prepare(QStringLiteral(
                    "INSERT INTO connect_session_statistics (start_time_utc, end_time_utc, result_code, session_id) "
                    "VALUES (?, ?, ?, 'old')")))
                {
                    return DBResult::statementError;
                }
                // Values are bound by position and must keep the order of the column list: start,
                // end, result code.
                query.addBindValue(kSince + offsetMs);
                query.addBindValue(kSince + offsetMs + resultMs);
                query.addBindValue(resultCode);
                return query.exec() ? DBResult::success : DBResult::ioError;
            }));
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
    // query the caller still gets the JSON of whatever the report holds, and the comparison fails
    // too.
    QJsonObject report(const OutcomeRange& range)
    {
        OutcomeReport result;
        EXPECT_EQ(DBResult::success, m_controller->queryExecutor().executeSelectSync(
            [&](QueryContext* context) { return queryOutcomes(context, range, &result); }));
        return result.toJson();
    }

    // Declared before the controller, so the directory is removed only after the controller has
    // closed the SQLite file in it.
    QTemporaryDir m_dir;
    // Filled for PostgreSQL only; on SQLite this and m_schema stay empty.
    std::optional<vela::test::PgTestEnvironment> m_environment;
    std::unique_ptr<vela::test::PgTestSchema> m_schema;
    std::unique_ptr<dao::rdb::InstanceController> m_controller;
};

// Reports a mistyped literal as a parse error of its own. Otherwise it would show up only as a
// puzzling mismatch against an empty object. Key order in the literal doesn't matter, since
// QJsonObject compares by key.
QJsonObject parse(const char* json)
{
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(QJsonParseError::NoError, error.error) << error.errorString().toStdString();
    return document.object();
}

std::string text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

} // namespace

// The range is half open: a session counts when its start is at or after since and before until.
// Of the eight rows, the ones at -1 and 180'000 fall outside, which leaves six, three of them ok.
TEST_P(OutcomeQueryTest, counts_steps_codes_methods_and_percentiles_of_the_range_only)
{
    using Code = api::NatTraversalResultCode;
    insert({
        session(-1, Code::ok, 1, 1), //< before the range
        session(0, Code::ok, 10, 100), //< the range's first millisecond
        session(1'000, Code::ok, 20, 200),
        session(59'999, Code::udtConnectFailed, 30, 300),
        session(60'000, Code::noSynFromTargetPeer, -1, 400, 0), //< never answered, server never told
        session(61'000, Code::ok, 40, 500),
        session(180'000, Code::ok, 1, 1), //< until is not in the range
    });
    // The last millisecond of the second step, so that step holds 60'000, 61'000 and this row, and
    // the third stays empty.
    insertOldRow(119'999, static_cast<int>(Code::timedOut), 600);

    // Answer latencies are 10, 20, 30 and 40: p50 is rank 2, so 20, and p95 is rank 3.8 rounded up
    // to 4, so 40. Result latencies run from 100 to 600: p50 is rank 3, so 300, and p95 is rank
    // 5.7 rounded up to 6, so 600. The failing codes tie at one session each and then stand in
    // order of code: 4, 5, 10.
    const QJsonObject expected = parse(R"({
        "since": "2025-12-22T16:00:00.000Z", "until": "2025-12-22T16:03:00.000Z",
        "sinceMs": 1766419200000, "untilMs": 1766419380000, "stepSeconds": 60,
        "totals": {"sessions": 6, "succeeded": 3, "failed": 3, "successRate": 0.5,
            "byResultCode": {"ok": 3, "udtConnectFailed": 1, "noSynFromTargetPeer": 1, "timedOut": 1},
            "byConnectionMethod": {"udpHolePunching": 4, "none": 1, "unknown": 1}},
        "steps": [
            {"start": "2025-12-22T16:00:00.000Z", "startMs": 1766419200000,
                "sessions": 3, "succeeded": 2, "failed": 1, "successRate": 0.6666666666666666,
                "byResultCode": {"ok": 2, "udtConnectFailed": 1}, "byConnectionMethod": {"udpHolePunching": 3}},
            {"start": "2025-12-22T16:01:00.000Z", "startMs": 1766419260000,
                "sessions": 3, "succeeded": 1, "failed": 2, "successRate": 0.3333333333333333,
                "byResultCode": {"ok": 1, "noSynFromTargetPeer": 1, "timedOut": 1},
                "byConnectionMethod": {"udpHolePunching": 1, "none": 1, "unknown": 1}},
            {"start": "2025-12-22T16:02:00.000Z", "startMs": 1766419320000,
                "sessions": 0, "succeeded": 0, "failed": 0, "successRate": null,
                "byResultCode": {}, "byConnectionMethod": {}}
        ],
        "answerLatencyMs": {"count": 4, "p50": 20, "p95": 40, "p99": 40},
        "resultLatencyMs": {"count": 6, "p50": 300, "p95": 600, "p99": 600},
        "topFailingResultCodes": [
            {"resultCode": "noSynFromTargetPeer", "code": 4, "sessions": 1, "shareOfFailures": 0.3333333333333333},
            {"resultCode": "udtConnectFailed", "code": 5, "sessions": 1, "shareOfFailures": 0.3333333333333333},
            {"resultCode": "timedOut", "code": 10, "sessions": 1, "shareOfFailures": 0.3333333333333333}
        ]
    })");
    const QJsonObject actual = report({kSince, kSince + 3 * kStep, kStep});
    EXPECT_EQ(expected, actual) << text(actual);

    // The parts the driver splits the report into, read apart and merged, give the same report;
    // and each driver's own way gives it too.
    const OutcomeRange range{kSince, kSince + 3 * kStep, kStep};
    // Both splits are read from the database of the current parameter, so the parts meant for one
    // driver must also work on the other.
    for (const auto driver: {RdbmsDriverType::sqlite, RdbmsDriverType::postgresql})
    {
        SCOPED_TRACE(vela::utils::db::toString(driver).toStdString());
        OutcomeReport merged;
        // The merge target gets its range and three empty steps before the first piece is added,
        // so the step without sessions has its place too.
        merged.range = range;
        merged.steps.resize(static_cast<std::size_t>(range.stepCount()));
        for (const OutcomePart part: outcomeParts(driver, range))
        {
            // A new report for each part, so that counts of one part can't be carried into the
            // next merge.
            OutcomeReport piece;
            ASSERT_EQ(DBResult::success, m_controller->queryExecutor().executeSelectSync(
                [&](QueryContext* context) { return queryOutcomes(context, range, &piece, part); }));
            mergeOutcomes(piece, &merged);
        }
        // A change in how either driver splits the range has to change this number as well.
        EXPECT_EQ(3u, outcomeParts(driver, range).size());
        EXPECT_EQ(expected, merged.toJson()) << text(merged.toJson());
    }
}

// The only session starts at kSince, one step before the range. The 90 seconds give two steps, the
// second reaching past until. Rates and percentiles are null and not 0, since there is nothing to
// divide or rank.
TEST_P(OutcomeQueryTest, empty_range_has_zero_counts_and_no_percentiles)
{
    insert({session(0, api::NatTraversalResultCode::ok, 10, 100)});
    const QJsonObject actual = report({kSince + kStep, kSince + kStep + 90'000, kStep});
    const QJsonObject expected = parse(R"({
        "since": "2025-12-22T16:01:00.000Z", "until": "2025-12-22T16:02:30.000Z",
        "sinceMs": 1766419260000, "untilMs": 1766419350000, "stepSeconds": 60,
        "totals": {"sessions": 0, "succeeded": 0, "failed": 0, "successRate": null,
            "byResultCode": {}, "byConnectionMethod": {}},
        "steps": [
            {"start": "2025-12-22T16:01:00.000Z", "startMs": 1766419260000, "sessions": 0, "succeeded": 0,
                "failed": 0, "successRate": null, "byResultCode": {}, "byConnectionMethod": {}},
            {"start": "2025-12-22T16:02:00.000Z", "startMs": 1766419320000, "sessions": 0, "succeeded": 0,
                "failed": 0, "successRate": null, "byResultCode": {}, "byConnectionMethod": {}}
        ],
        "answerLatencyMs": {"count": 0, "p50": null, "p95": null, "p99": null},
        "resultLatencyMs": {"count": 0, "p50": null, "p95": null, "p99": null},
        "topFailingResultCodes": []
    })");
    EXPECT_EQ(expected, actual) << text(actual);
}

TEST_P(OutcomeQueryTest, start_time_index_exists_and_extreme_ranges_read_as_numbers)
{
    insert({session(0, api::NatTraversalResultCode::ok, 10, 100)});
    // The index the range queries use is part of the structure.
    const char* indexQuery = GetParam() == RdbmsDriverType::postgresql
        ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'connect_session_statistics_start_time' "
            "AND schemaname = current_schema()"
        : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'connect_session_statistics_start_time'";
    int indexes = -1;
    ASSERT_EQ(DBResult::success, m_controller->queryExecutor().executeSelectSync(
        [&](QueryContext* context)
        {
            // The names are looked up in the database's own catalog. On PostgreSQL that view
            // covers all schemas, so the condition on current_schema() keeps an index of the same
            // name elsewhere from being counted.
            QSqlQuery query(*context->connection());
            if (!query.exec(QString::fromLatin1(indexQuery)) || !query.next())
                return DBResult::ioError;
            indexes = query.value(0).toInt();
            return DBResult::success;
        }));
    EXPECT_EQ(1, indexes);

    // Extreme values reach the database as numbers and change nothing of the statements.
    const QJsonObject all = report({0, 253'402'300'799'999, 86'400'000LL * 1000});
    // The step is 1000 days, which keeps this huge range to 2933 steps. The LL suffix matters,
    // because the product doesn't fit in 32 bits.
    EXPECT_EQ(1, all["totals"].toObject()["sessions"].toInt()) << text(all);
}

// The driver's text becomes part of the test name, so it must be unique and made of letters,
// digits and underscores only, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Drivers, OutcomeQueryTest,
    ::testing::Values(RdbmsDriverType::sqlite, RdbmsDriverType::postgresql),
    [](const auto& info) { return vela::utils::db::toString(info.param).toStdString(); });

struct PercentileCase
{
    // Latency in milliseconds mapped to how often it occurred, so {1, 19} stands for nineteen
    // sessions of 1 ms.
    std::map<qint64, std::uint64_t> counts;
    double percent;
    // Empty when there is no percentile to give: no counts at all, or a percent of 0 or above 100.
    std::optional<qint64> expected;
};

TEST(LatencyDistribution, percentile_is_the_nearest_rank)
{
    // The rank is percent times the total count, rounded up. 51% of 4 is 2.04, so rank 3; 96% of
    // 20 is 19.2, so rank 20, which is the 100. The cases that hit a rank exactly, 95% of 20 and
    // 99% of 100, would catch a rounding error that moves the rank up by one.
    const PercentileCase cases[] = {
        {{}, 50, std::nullopt},
        {{{7, 1}}, 50, 7},
        {{{7, 1}}, 99, 7},
        {{{1, 1}, {2, 1}, {3, 1}, {4, 1}}, 50, 2}, //< rank 2 of 4
        {{{1, 1}, {2, 1}, {3, 1}, {4, 1}}, 51, 3},
        {{{1, 19}, {100, 1}}, 95, 1}, //< rank 19 of 20
        {{{1, 19}, {100, 1}}, 96, 100},
        {{{1, 99}, {100, 1}}, 99, 1},
        {{{1, 98}, {100, 2}}, 99, 100},
        {{{-5, 1}, {5, 1}}, 50, -5},
        {{{1, 1}}, 0, std::nullopt},
        {{{1, 1}}, 101, std::nullopt},
    };
    for (const auto& c: cases)
    {
        LatencyDistribution distribution;
        distribution.counts = c.counts;
        // The size printed is the number of different latencies, not of sessions.
        EXPECT_EQ(c.expected, distribution.percentile(c.percent)) << "p" << c.percent << " of " << c.counts.size();
    }
}

TEST(OutcomeRange, step_count_rounds_the_last_partial_step_up)
{
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separators of macro arguments.
    EXPECT_EQ(3, (OutcomeRange{0, 180'000, 60'000}.stepCount()));
    EXPECT_EQ(4, (OutcomeRange{0, 180'001, 60'000}.stepCount()));
    EXPECT_EQ(1, (OutcomeRange{0, 1, 60'000}.stepCount()));
    // An empty range has no steps, and a step of 0 gives 0 too instead of a division by zero.
    EXPECT_EQ(0, (OutcomeRange{5, 5, 60'000}.stepCount()));
    EXPECT_EQ(0, (OutcomeRange{0, 5, 0}.stepCount()));
}

TEST(OutcomeKeys, names_of_methods_and_codes)
{
    // -1 gives the same key that the report uses for a row without connection methods, while 0
    // means the methods are known and there were none.
    EXPECT_EQ(QStringLiteral("unknown"), connectionMethodsKey(-1));
    EXPECT_EQ(QStringLiteral("none"), connectionMethodsKey(0));
    EXPECT_EQ(QStringLiteral("udpHolePunching"), connectionMethodsKey(1));
    // 5 is the bits 1 and 4, joined with a bar. For 24 below, the number in brackets is the whole
    // input value.
    EXPECT_EQ(QStringLiteral("udpHolePunching|proxy"), connectionMethodsKey(5));
    EXPECT_EQ(QStringLiteral("reverseConnect|other(24)"), connectionMethodsKey(24));
    EXPECT_EQ(QStringLiteral("ok"), resultCodeKey(0));
    EXPECT_EQ(QStringLiteral("timedOut"), resultCodeKey(10));
    // The number stays in the key, so different codes without a name are not lumped together.
    EXPECT_EQ(QStringLiteral("unknown(77)"), resultCodeKey(77));
    EXPECT_EQ(QStringLiteral("1970-01-01T00:00:00.000Z"), utcTimeText(0));
}

} // namespace vela::hpm::stats::test
