/*
 * Checks how the outcomes handler turns query text into a time range, without a server: the
 * parsers are static and take the current time as an argument, so the expected values are exact.
 * Single times are tested first, then whole ranges with their defaults and step, then the refusals
 * and their wording. All results are in milliseconds, while the queries speak of seconds.
 */
#include <optional>

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "src/http/outcomes_handler.h"

namespace vela::hpm::http::test {

namespace {

constexpr qint64 kNow = 1'798'056'000'123; //< 2026-12-23T20:00:00.123Z

} // namespace

TEST(OutcomesHandler, reads_times_in_every_documented_form)
{
    // A fraction has one to three digits and is scaled to milliseconds: .5 gives 500 and .25 gives
    // 250. Offsets are taken off to reach UTC, so 20:00+01:00 and 18:30-00:30 are both 19:00Z.
    // Results must lie from 1970 to the end of 9999.
    const std::pair<const char*, std::optional<qint64>> cases[] = {
        {"now", kNow},
        {"now-0", kNow},
        {"now-3600", kNow - 3'600'000},
        {"1766500000", 1'766'500'000'000},
        {"1766500000.5", 1'766'500'000'500},
        {"1766500000.25", 1'766'500'000'250},
        {"1766500000.125", 1'766'500'000'125},
        {"0", 0},
        {"2026-12-23T19:00:00Z", 1'798'052'400'000},
        {"2026-12-23T19:00Z", 1'798'052'400'000},
        {"2026-12-23T19:00:00.250Z", 1'798'052'400'250},
        {"2026-12-23T20:00:00+01:00", 1'798'052'400'000},
        {"2026-12-23T18:30:00-00:30", 1'798'052'400'000},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
        {"", std::nullopt},
        {"now+5", std::nullopt},
        {"now-", std::nullopt},
        {"now - 5", std::nullopt},
        {"1766500000.", std::nullopt},
        {"1766500000.1234", std::nullopt},
        {"+1766500000", std::nullopt},
        {"0x10", std::nullopt},
        {"2026-12-23 19:00:00Z", std::nullopt},
        {"2026-12-23T19:00:00", std::nullopt}, //< no zone
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-23T25:00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"253402300800", std::nullopt}, //< after 9999
        {"now-99999999999", std::nullopt}, //< before 1970
        {"١٧٦٦٥٠٠٠٠٠", std::nullopt}, //< digits of another script
    };
    for (const auto& [text, expected]: cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(expected, OutcomesHandler::parseTime(QString::fromUtf8(text), kNow));
    }
}

TEST(OutcomesHandler, range_defaults_and_steps)
{
    struct Case
    {
        const char* query;
        qint64 since;
        qint64 until;
        qint64 step;
    };
    // Without since, the range starts 3600 s before until, not before now: 1766500000 gives
    // 1766496400. Without step, it is 60 s, or the range divided by 1440 and rounded up if that is
    // more: 86401 s needs 61 s, 604800 s needs 420 s. A step longer than the range is accepted.
    const Case cases[] = {
        {"", kNow - 3'600'000, kNow, 60'000},
        {"?step=10", kNow - 3'600'000, kNow, 10'000},
        {"?until=1766500000", 1'766'496'400'000, 1'766'500'000'000, 60'000},
        {"?since=now-86400", kNow - 86'400'000, kNow, 60'000}, //< 1,440 steps exactly
        {"?since=now-86401", kNow - 86'401'000, kNow, 61'000}, //< one more second: the step grows
        {"?since=now-604800", kNow - 604'800'000, kNow, 420'000},
        {"?since=now-120&step=86400", kNow - 120'000, kNow, 86'400'000},
        {"?format=json&since=now-60", kNow - 60'000, kNow, 60'000},
        {"?since=2026-12-23T19:00:00%2B01:00&until=2026-12-23T19:30:00Z", 1'798'048'800'000, 1'798'054'200'000, 60'000},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.query);
        QString error;
        const auto range = OutcomesHandler::parseRange(
            QUrl(QStringLiteral("/mediator/statistics/outcomes") + QString::fromLatin1(c.query)), kNow, &error);
        ASSERT_TRUE(range) << error.toStdString();
        EXPECT_EQ(c.since, range->sinceMs);
        EXPECT_EQ(c.until, range->untilMs);
        EXPECT_EQ(c.step, range->stepMs);
        EXPECT_LE(range->stepCount(), OutcomesHandler::kMaxSteps);
    }
}

TEST(OutcomesHandler, refused_ranges_name_their_reason)
{
    // An explicit step is refused where the default one would grow: 86400 / 59 rounds up to 1465
    // steps. The longest range is 1440 * 86400 = 124416000 s. A parameter present without a value
    // is an error and does not fall back to its default.
    const std::pair<const char*, const char*> cases[] = {
        {"?since=now-86400&step=59", "step 59 s cuts the range into 1465 steps; at most 1440 are served"},
        {"?since=0&until=now", "The range of 1798056000 s is longer than 1440 steps of at most 86400 s"},
        {"?until=now-10&since=now", "since (2026-12-23T20:00:00.123Z) must be before until (2026-12-23T19:59:50.123Z)"},
        {"?step=", "step '' is not a whole number of seconds from 1 to 86400"},
        {"?step=-60", "step '-60' is not a whole number of seconds from 1 to 86400"},
        {"?step=60&step=60", "Parameter 'step' is given more than once"},
        {"?since", "since '' does not read: epoch seconds, ISO 8601 with a zone (2026-12-23T19:00:00Z), now or now-SECONDS"},
    };
    for (const auto& [query, reason]: cases)
    {
        SCOPED_TRACE(query);
        QString error;
        EXPECT_FALSE(OutcomesHandler::parseRange(
            QUrl(QStringLiteral("/x") + QString::fromLatin1(query)), kNow, &error));
        // Only the start of the message is compared, so text may follow the reason.
        EXPECT_TRUE(error.startsWith(QString::fromLatin1(reason))) << error.toStdString();
    }
}

} // namespace vela::hpm::http::test
