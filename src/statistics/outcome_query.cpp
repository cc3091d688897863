/*
 * Builds the outcome report from connect_session_statistics and turns it into JSON. queryOutcomes
 * resets the report, sizes its steps and fills it, either by counting rows in this process
 * (SQLite, and time slices) or with aggregate queries. outcomeParts says how the work can be
 * divided; each part is read by queryOutcomes into a report of its own, and mergeOutcomes adds
 * those together. Latencies are kept as value-to-count maps, so parts merge exactly, and
 * percentiles are worked out only when toJson runs.
 */
#include "src/statistics/outcome_query.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QStringList>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::stats {

using vela::utils::db::DBResult;

namespace {

// Every statement takes the range as bound values, in this order: since, until (and the step
// before them where it is used). Both SQLite and PostgreSQL divide integers toward zero, and the
// difference is never negative inside the range.

constexpr char kStepCountsStatement[] =
    "SELECT (start_time_utc - ?) / ?, result_code, COALESCE(connection_methods, -1), COUNT(*) "
    "FROM connect_session_statistics "
    "WHERE start_time_utc >= ? AND start_time_utc < ? "
    "GROUP BY 1, 2, 3";

// One row comes back per distinct latency, not per session. Sessions without an answer, or with an
// answer stamped before the start, are left out, so the sample count can be lower than the number
// of sessions.
constexpr char kAnswerLatencyStatement[] =
    "SELECT answer_time_utc - start_time_utc, COUNT(*) "
    "FROM connect_session_statistics "
    "WHERE start_time_utc >= ? AND start_time_utc < ? "
        "AND answer_time_utc IS NOT NULL AND answer_time_utc >= start_time_utc "
    "GROUP BY 1";

// A NULL end time needs no test of its own: comparing it with the start is not true in SQL, so the
// row drops out.
constexpr char kResultLatencyStatement[] =
    "SELECT end_time_utc - start_time_utc, COUNT(*) "
    "FROM connect_session_statistics "
    "WHERE start_time_utc >= ? AND start_time_utc < ? AND end_time_utc >= start_time_utc "
    "GROUP BY 1";

/**
 * SQLite has no hash aggregation: a GROUP BY sorts every row of the range. Reading the range in
 * one pass from the covering start time index and counting here is several times faster.
 */
constexpr char kRangeRowsStatement[] =
    "SELECT start_time_utc, result_code, connection_methods, answer_time_utc, end_time_utc "
    "FROM connect_session_statistics "
    "WHERE start_time_utc >= ? AND start_time_utc < ?";

// Groups rows the way kStepCountsStatement does in SQL; connectionMethods is -1 where the column
// is NULL, matching the COALESCE there.
struct StepKey
{
    qint64 step;
    int resultCode;
    qint64 connectionMethods;

    bool operator==(const StepKey& other) const
    {
        return step == other.step && resultCode == other.resultCode
            && connectionMethods == other.connectionMethods;
    }
};

struct StepKeyHash
{
    // Mixes the three fields into one number: step 2, code 1, methods 1 gives 2000006 + 131 + 1 =
    // 2000138. Keys that collide are still told apart by operator==, so a collision costs only
    // time.
    std::size_t operator()(const StepKey& key) const
    {
        return std::hash<qint64>()(key.step * 1'000'003 + key.resultCode * 131 + key.connectionMethods);
    }
};

// Prepares, binds and executes. On false the error stays in `query`, where the callers read it to
// choose their DBResult; `what` only names the query in the log.
bool run(QSqlQuery* query, const char* statement, const std::vector<qint64>& values, const char* what)
{
    // Has to be set before the query is executed. Rows are then read once with next() and need not
    // be cached, which matters for long ranges.
    query->setForwardOnly(true);
    if (!query->prepare(QString::fromLatin1(statement)))
    {
        VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to prepare the %1 query of the outcome report. %2",
            what, query->lastError().text());
        return false;
    }
    // Binding is by position, so `values` must follow the order of the question marks in the
    // statement.
    for (const qint64 value: values)
        query->addBindValue(QVariant(value));
    if (!query->exec())
    {
        VELA_DEBUG(vela::utils::log::Tag::main(), "Failed to run the %1 query of the outcome report. %2",
            what, query->lastError().text());
        return false;
    }
    return true;
}

// Works for a statement that takes since and until and returns value and count columns. Counts are
// added to what `distribution` already holds.
DBResult readDistribution(
    QSqlDatabase* connection, const char* statement, const OutcomeRange& range, const char* what,
    LatencyDistribution* distribution)
{
    QSqlQuery query(*connection);
    if (!run(&query, statement, {range.sinceMs, range.untilMs}, what))
        return query.lastError().type() == QSqlError::StatementError ? DBResult::statementError : DBResult::ioError;
    while (query.next())
    {
        const qint64 value = query.value(0).toLongLong();
        const auto count = static_cast<std::uint64_t>(query.value(1).toLongLong());
        distribution->counts[value] += count;
    }
    return DBResult::success;
}

// Null rather than 0 when there is nothing to divide by, so a step without sessions is not shown
// as one where all failed. 3 of 4 gives 0.75.
QJsonValue rate(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(static_cast<double>(part) / static_cast<double>(whole));
}

QJsonObject countsToJson(const OutcomeCounts& counts)
{
    QJsonObject byResultCode;
    for (const auto& [code, count]: counts.byResultCode)
        byResultCode.insert(resultCodeKey(code), static_cast<qint64>(count));
    QJsonObject byConnectionMethod;
    for (const auto& [methods, count]: counts.byConnectionMethods)
    {
        const QString key = connectionMethodsKey(methods);
        // Different values can share a key, since every negative one reads "unknown", so the count
        // is added to what is already under the key instead of replacing it. An absent key reads
        // as 0.
        byConnectionMethod.insert(key, static_cast<qint64>(byConnectionMethod.value(key).toDouble()) + static_cast<qint64>(count));
    }
    return QJsonObject{
        {QStringLiteral("sessions"), static_cast<qint64>(counts.sessions)},
        {QStringLiteral("succeeded"), static_cast<qint64>(counts.succeeded)},
        {QStringLiteral("failed"), static_cast<qint64>(counts.sessions - counts.succeeded)},
        {QStringLiteral("successRate"), rate(counts.succeeded, counts.sessions)},
        {QStringLiteral("byResultCode"), byResultCode},
        {QStringLiteral("byConnectionMethod"), byConnectionMethod},
    };
}

QJsonValue optionalToJson(const std::optional<qint64>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject latencyToJson(const LatencyDistribution& distribution)
{
    return QJsonObject{
        {QStringLiteral("count"), static_cast<qint64>(distribution.sampleCount())},
        {QStringLiteral("p50"), optionalToJson(distribution.percentile(50))},
        {QStringLiteral("p95"), optionalToJson(distribution.percentile(95))},
        {QStringLiteral("p99"), optionalToJson(distribution.percentile(99))},
    };
}

} // namespace

// Adding stepMs - 1 rounds the division up: 150000 ms in steps of 60000 gives 209999 / 60000 = 3,
// the last step being 30000 ms long. The guard keeps a zero step from dividing and an inverted
// range from giving a negative count.
qint64 OutcomeRange::stepCount() const
{
    if (stepMs <= 0 || untilMs <= sinceMs)
        return 0;
    return (untilMs - sinceMs + stepMs - 1) / stepMs;
}

// The one place where sessions enter the counts, which keeps `sessions` equal to the sum of either
// map and `succeeded` no larger than `sessions`; the subtraction for failed sessions relies on
// that.
void OutcomeCounts::add(int resultCode, qint64 connectionMethods, std::uint64_t count)
{
    sessions += count;
    if (resultCode == static_cast<int>(api::NatTraversalResultCode::ok))
        succeeded += count;
    byResultCode[resultCode] += count;
    byConnectionMethods[connectionMethods] += count;
}

std::uint64_t LatencyDistribution::sampleCount() const
{
    std::uint64_t total = 0;
    for (const auto& [value, count]: counts)
        total += count;
    return total;
}

std::optional<qint64> LatencyDistribution::percentile(double percent) const
{
    const std::uint64_t total = sampleCount();
    // Written as !(percent > 0) so that NaN is refused too.
    if (total == 0 || !(percent > 0) || percent > 100)
        return std::nullopt;
    // Rank ceil(p/100 * n), computed on integers where p is whole, so that 95 % of 20 is 19.
    const double exact = percent * static_cast<double>(total) / 100.0;
    // The 1e-9 absorbs rounding error in the product, which could otherwise push a whole result
    // slightly up and raise the rank by one. 99 % of 150 is 148.5 and gives rank 149.
    auto rank = static_cast<std::uint64_t>(std::ceil(exact - 1e-9));
    // A tiny percentage can come out as rank 0; the smallest sample is rank 1.
    rank = std::clamp<std::uint64_t>(rank, 1, total);
    // The map is ordered by value, so the first value whose running count reaches the rank is the
    // answer. With 10 ms three times and 20 ms once, p50 has rank 2 and gives 10, p95 has rank 4
    // and gives 20.
    std::uint64_t seen = 0;
    for (const auto& [value, count]: counts)
    {
        seen += count;
        if (seen >= rank)
            return value;
    }
    return counts.rbegin()->first;
}

QJsonObject OutcomeReport::toJson() const
{
    QJsonArray stepsJson;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        const qint64 start = range.sinceMs + static_cast<qint64>(i) * range.stepMs;
        QJsonObject step = countsToJson(steps[i]);
        step.insert(QStringLiteral("start"), utcTimeText(start));
        step.insert(QStringLiteral("startMs"), start);
        stepsJson.push_back(step);
    }

    std::vector<std::pair<int, std::uint64_t>> failing;
    // Denominator for the shares: all failed sessions, not just the listed ones, so the shares
    // shown add up to less than 1 when codes are cut off.
    const std::uint64_t failedTotal = totals.sessions - totals.succeeded;
    for (const auto& [code, count]: totals.byResultCode)
    {
        if (code != static_cast<int>(api::NatTraversalResultCode::ok))
            failing.emplace_back(code, count);
    }
    // The entries arrive in ascending code order from the map, and a stable sort keeps that order
    // among equal counts, so the list is the same on each run.
    std::stable_sort(failing.begin(), failing.end(),
        [](const auto& left, const auto& right) { return left.second > right.second; });
    // Only ever shrinks: resizing a shorter list would pad it with entries of code 0 and count 0.
    if (failing.size() > kTopFailingResultCodes)
        failing.resize(kTopFailingResultCodes);
    QJsonArray topFailing;
    for (const auto& [code, count]: failing)
    {
        topFailing.push_back(QJsonObject{
            {QStringLiteral("resultCode"), resultCodeKey(code)},
            {QStringLiteral("code"), code},
            {QStringLiteral("sessions"), static_cast<qint64>(count)},
            {QStringLiteral("shareOfFailures"), rate(count, failedTotal)},
        });
    }

    return QJsonObject{
        {QStringLiteral("since"), utcTimeText(range.sinceMs)},
        {QStringLiteral("until"), utcTimeText(range.untilMs)},
        {QStringLiteral("sinceMs"), range.sinceMs},
        {QStringLiteral("untilMs"), range.untilMs},
        {QStringLiteral("stepSeconds"), static_cast<double>(range.stepMs) / 1000.0},
        {QStringLiteral("totals"), countsToJson(totals)},
        {QStringLiteral("steps"), stepsJson},
        {QStringLiteral("answerLatencyMs"), latencyToJson(answerLatency)},
        {QStringLiteral("resultLatencyMs"), latencyToJson(resultLatency)},
        {QStringLiteral("topFailingResultCodes"), topFailing},
    };
}

namespace {

// Reads the query's last error, so call it before that query is used again.
DBResult failure(const QSqlQuery& query)
{
    return query.lastError().type() == QSqlError::StatementError ? DBResult::statementError : DBResult::ioError;
}

/** One pass over the rows of [fromMs, toMs), counted here in the steps of `range` (SQLite). */
DBResult countRows(
    QSqlDatabase* connection, const OutcomeRange& range, qint64 fromMs, qint64 toMs, OutcomeReport* report)
{
    QSqlQuery query(*connection);
    if (!run(&query, kRangeRowsStatement, {fromMs, toMs}, "range rows"))
        return failure(query);

    // Counting goes into hash maps first because it happens for each row; the ordered maps of the
    // report are touched once per distinct key afterwards.
    std::unordered_map<StepKey, std::uint64_t, StepKeyHash> steps;
    std::unordered_map<qint64, std::uint64_t> answerLatency;
    std::unordered_map<qint64, std::uint64_t> resultLatency;
    while (query.next())
    {
        const qint64 start = query.value(0).toLongLong();
        const QVariant methods = query.value(2);
        // The step is measured from range.sinceMs and not from fromMs, so all slices number the
        // steps alike and can be merged. With since 0 and steps of 60000, a row at 130000 in a
        // slice from 50000 falls in step 2.
        ++steps[StepKey{(start - range.sinceMs) / range.stepMs, query.value(1).toInt(),
            methods.isNull() ? -1 : methods.toLongLong()}];
        const QVariant answer = query.value(3);
        if (!answer.isNull() && answer.toLongLong() >= start)
            ++answerLatency[answer.toLongLong() - start];
        const QVariant end = query.value(4);
        if (!end.isNull() && end.toLongLong() >= start)
            ++resultLatency[end.toLongLong() - start];
    }
    // next() also returns false on an error. Checking here, before the report is touched, keeps a
    // partly read range out of it.
    if (query.lastError().isValid())
        return failure(query);

    const qint64 stepCount = static_cast<qint64>(report->steps.size());
    for (const auto& [key, count]: steps)
    {
        report->totals.add(key.resultCode, key.connectionMethods, count);
        if (key.step >= 0 && key.step < stepCount)
            report->steps[static_cast<std::size_t>(key.step)].add(key.resultCode, key.connectionMethods, count);
    }
    // insert() leaves a key that is already present unchanged, so this relies on the distributions
    // being empty, as queryOutcomes leaves them. Counting into filled ones would need += as in
    // mergeOutcomes.
    report->answerLatency.counts.insert(answerLatency.begin(), answerLatency.end());
    report->resultLatency.counts.insert(resultLatency.begin(), resultLatency.end());
    return DBResult::success;
}

/** Totals and steps computed by the database (PostgreSQL hashes them in one pass). */
DBResult aggregateCounts(QSqlDatabase* connection, const OutcomeRange& range, OutcomeReport* report)
{
    const qint64 stepCount = static_cast<qint64>(report->steps.size());
    {
        QSqlQuery query(*connection);
        // sinceMs is bound twice: first for the step number, then, after stepMs, as the lower
        // bound of the range.
        if (!run(&query, kStepCountsStatement,
            {range.sinceMs, range.stepMs, range.sinceMs, range.untilMs}, "step counts"))
        {
            return failure(query);
        }
        while (query.next())
        {
            const qint64 step = query.value(0).toLongLong();
            const int resultCode = query.value(1).toInt();
            const qint64 methods = query.value(2).toLongLong();
            const auto count = static_cast<std::uint64_t>(query.value(3).toLongLong());
            report->totals.add(resultCode, methods, count);
            if (step >= 0 && step < stepCount)
                report->steps[static_cast<std::size_t>(step)].add(resultCode, methods, count);
        }
    }

    return DBResult::success;
}

} // namespace

std::vector<OutcomePart> outcomeParts(vela::utils::db::RdbmsDriverType driverType, const OutcomeRange& range)
{
    using Kind = OutcomePart::Kind;
    // Equal bounds (0, 0) stand for the whole range; each query fills a different portion of the
    // report.
    if (driverType != vela::utils::db::RdbmsDriverType::sqlite)
        return {{Kind::counts, 0, 0}, {Kind::answerLatency, 0, 0}, {Kind::resultLatency, 0, 0}};

    constexpr qint64 kSlices = 3;
    const qint64 span = range.untilMs - range.sinceMs;
    // With fewer than 3 ms some slice would start and end at the same moment, which queryOutcomes
    // takes as the whole range, and sessions would be counted twice. A single default part covers
    // it instead.
    if (span < kSlices)
        return {OutcomePart()};
    std::vector<OutcomePart> parts;
    for (qint64 i = 0; i < kSlices; ++i)
    {
        // Each slice ends where the next begins, so no session is missed or counted twice: a span
        // of 10 is cut at 0, 3, 6 and 10. The last end is taken from untilMs itself.
        parts.push_back({Kind::all, range.sinceMs + span * i / kSlices,
            i + 1 == kSlices ? range.untilMs : range.sinceMs + span * (i + 1) / kSlices});
    }
    return parts;
}

void mergeOutcomes(const OutcomeReport& part, OutcomeReport* report)
{
    const auto mergeCounts =
        [](const OutcomeCounts& from, OutcomeCounts* into)
        {
            into->sessions += from.sessions;
            into->succeeded += from.succeeded;
            for (const auto& [code, count]: from.byResultCode)
                into->byResultCode[code] += count;
            for (const auto& [methods, count]: from.byConnectionMethods)
                into->byConnectionMethods[methods] += count;
        };
    mergeCounts(part.totals, &report->totals);
    // Only steps that both reports have are added. `report` must therefore already have its steps
    // sized, for example by starting from the report of the first part; its range is not set here
    // either.
    for (std::size_t i = 0; i < std::min(part.steps.size(), report->steps.size()); ++i)
        mergeCounts(part.steps[i], &report->steps[i]);
    for (const auto& [value, count]: part.answerLatency.counts)
        report->answerLatency.counts[value] += count;
    for (const auto& [value, count]: part.resultLatency.counts)
        report->resultLatency.counts[value] += count;
}

DBResult queryOutcomes(
    vela::utils::db::QueryContext* queryContext,
    const OutcomeRange& range,
    OutcomeReport* report,
    OutcomePart part)
{
    *report = OutcomeReport();
    // Stored before the check, so an empty or inverted range still yields a report that names its
    // range, with no steps, and counts as success. The check also guards the division by stepMs in
    // countRows.
    report->range = range;
    if (range.stepMs <= 0 || range.untilMs <= range.sinceMs)
        return DBResult::success;
    // Must come before any read: aggregateCounts and countRows take the number of steps from this
    // vector and put counts beyond it in the totals only.
    report->steps.resize(static_cast<std::size_t>(range.stepCount()));

    using Kind = OutcomePart::Kind;
    QSqlDatabase* connection = queryContext->connection();
    const auto runPart =
        [&](Kind kind)
        {
            switch (kind)
            {
                case Kind::counts:
                    return aggregateCounts(connection, range, report);
                case Kind::answerLatency:
                    return readDistribution(
                        connection, kAnswerLatencyStatement, range, "answer latency", &report->answerLatency);
                case Kind::resultLatency:
                    return readDistribution(
                        connection, kResultLatencyStatement, range, "result latency", &report->resultLatency);
                // Leaves the switch for the row-by-row read below.
                case Kind::all:
                    break;
            }
            // A slice outside the range is clamped to it.
            const bool whole = part.fromMs == part.toMs;
            const qint64 from = whole ? range.sinceMs : std::max(part.fromMs, range.sinceMs);
            const qint64 to = whole ? range.untilMs : std::min(part.toMs, range.untilMs);
            // A slice wholly outside the range ends up with from >= to, which is an empty success
            // and runs no query.
            return from < to ? countRows(connection, range, from, to, report) : DBResult::success;
        };

    // The bounds of the part are ignored here: these kinds cover the whole range.
    if (part.kind != Kind::all)
        return runPart(part.kind);
    // A slice is read row by row on any driver; the whole range too on SQLite.
    if (part.fromMs != part.toMs || queryContext->driverType() == vela::utils::db::RdbmsDriverType::sqlite)
        return runPart(Kind::all);
    // Stops at the first failure; the report then keeps what the earlier queries filled in, so use
    // it only on success.
    for (const Kind kind: {Kind::counts, Kind::answerLatency, Kind::resultLatency})
    {
        if (const DBResult result = runPart(kind); result != DBResult::success)
            return result;
    }
    return DBResult::success;
}

QString utcTimeText(qint64 millisecondsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString connectionMethodsKey(qint64 connectionMethods)
{
    // Tested before the cast, because -1 taken as a set of bits would look like every method at
    // once.
    if (connectionMethods < 0)
        return QStringLiteral("unknown");
    if (connectionMethods == 0)
        return QStringLiteral("none");
    QStringList names;
    for (const QString& name: api::connectionMethodNames(static_cast<api::ConnectionMethods>(connectionMethods)))
        names.push_back(name);
    // Bits without a name are shown as the whole number, named bits included. The second test
    // catches values above 32 bits, whose upper part the cast may drop.
    const auto unnamed = static_cast<api::ConnectionMethods>(connectionMethods) & ~api::allConnectionMethods;
    if (unnamed != 0 || connectionMethods > 0xFFFFFFFFLL)
        names.push_back(QStringLiteral("other(%1)").arg(connectionMethods));
    return names.join(QLatin1Char('|'));
}

QString resultCodeKey(int resultCode)
{
    return api::toString(static_cast<api::NatTraversalResultCode>(resultCode));
}

} // namespace vela::hpm::stats
