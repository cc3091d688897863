#pragma once

// The outcome report: how the connect sessions that started in a time range ended, per time step,
// read from the statistics table with a few aggregate queries.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/db_result.h"
#include "platform/utils/db/query_context.h"

namespace vela::hpm::stats {

/**
 * The sessions that started in [sinceMs, untilMs) (milliseconds since the Unix epoch), cut into
 * steps of stepMs from sinceMs on; the last step may be shorter.
 */
struct OutcomeRange
{
    qint64 sinceMs = 0;
    qint64 untilMs = 0;
    qint64 stepMs = 60'000;

    /** Number of steps: ceil((untilMs - sinceMs) / stepMs). */
    qint64 stepCount() const;
};

/** Counts of one step, or of the whole range. */
struct OutcomeCounts
{
    std::uint64_t sessions = 0;
    /** Sessions whose client reported ok (result code 0). */
    std::uint64_t succeeded = 0;
    /** Sessions by the result code the client reported. */
    std::map<int, std::uint64_t> byResultCode;
    /** Sessions by the methods the server was told to try; -1 for rows that do not say. */
    std::map<qint64, std::uint64_t> byConnectionMethods;

    void add(int resultCode, qint64 connectionMethods, std::uint64_t count);
};

/**
 * Nearest-rank percentiles of a distribution of whole milliseconds: the p-th percentile is the
 * smallest value that at least p % of the samples do not exceed.
 */
struct LatencyDistribution
{
    /** Sample value (ms) to the number of samples with it. */
    std::map<qint64, std::uint64_t> counts;

    std::uint64_t sampleCount() const;
    /** None without samples; `percent` in (0, 100]. */
    std::optional<qint64> percentile(double percent) const;
};

struct OutcomeReport
{
    /** How many failing result codes the report lists at most. */
    static constexpr std::size_t kTopFailingResultCodes = 5;

    OutcomeRange range;
    OutcomeCounts totals;
    /** One entry per step, empty steps included, in time order. */
    std::vector<OutcomeCounts> steps;
    /** From the session's start to its answer to the client, for sessions that were answered. */
    LatencyDistribution answerLatency;
    /** From the session's start to the client's result. */
    LatencyDistribution resultLatency;

    /**
     * The JSON form (documented in the README, "HTTP interface"): range, totals, steps, latency
     * percentiles and the top failing result codes.
     */
    QJsonObject toJson() const;
};

/** A part of the report that can be read apart from the others, on a connection of its own. */
struct OutcomePart
{
    enum class Kind
    {
        all,
        counts, //< totals and steps
        answerLatency,
        resultLatency,
    };

    Kind kind = Kind::all;
    /** Only the sessions that started in [fromMs, toMs) are read; the whole range when equal. */
    qint64 fromMs = 0;
    qint64 toMs = 0;
};

/**
 * How to split the report for a driver so that its parts can run at once: SQLite reads all of
 * it in one pass over the rows, so the range is cut into three slices of time; PostgreSQL
 * aggregates in the database, a query per kind over the whole range.
 */
std::vector<OutcomePart> outcomeParts(vela::utils::db::RdbmsDriverType driverType, const OutcomeRange& range);

/**
 * Fills `report` (its `part` of it) for `range` with parameterised queries on the statistics
 * table (the range is bound, never written into the statement). Runs on a query executor thread:
 * the queries read the range through the start time index. On failure the reason is logged at
 * debug level.
 */
vela::utils::db::DBResult queryOutcomes(
    vela::utils::db::QueryContext* queryContext,
    const OutcomeRange& range,
    OutcomeReport* report,
    OutcomePart part = OutcomePart());

/** Adds the counts and samples of `part`, a report of the same range, to `report`. */
void mergeOutcomes(const OutcomeReport& part, OutcomeReport* report);

/** "2026-12-23T19:00:00.000Z". */
QString utcTimeText(qint64 millisecondsSinceEpoch);

/** "udpHolePunching", "udpHolePunching|proxy", "none" for 0, "unknown" for -1. */
QString connectionMethodsKey(qint64 connectionMethods);

/** The result code's name ("ok", "udtConnectFailed"), or "unknown(N)" for a number without one. */
QString resultCodeKey(int resultCode);

} // namespace vela::hpm::stats
