/*
 * Drives RateLimitedKind with computed time points, so windows of 100 ms or an hour are tested
 * without sleeping. admit() decides whether one line is written and how many were suppressed
 * before it, while flush() reports the count of an ended window when no further line has come. The
 * two share that count: once flush() has reported it, the next admit() starts from zero. The
 * remaining tests cover the VELA_LOG_LIMITED macro and printable(), which makes foreign text fit
 * for a log line.
 */
#include "platform/utils/log/rate_limited_log.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vela::utils::log::test {

namespace {

using Clock = RateLimitedKind::Clock;
using namespace std::chrono_literals;

/** One line due at `at` (from the start) and what the kind must decide for it. */
struct Step
{
    std::chrono::milliseconds at;
    bool written;
    // Stays zero for a suppressed line; the count is handed over with the first line written after
    // the window has ended.
    std::uint64_t suppressedBefore;
};

struct Case
{
    const char* name;
    int linesPerWindow;
    std::chrono::milliseconds window;
    std::vector<Step> steps;
};

} // namespace

TEST(RateLimitedKind, lets_a_few_lines_through_per_window_and_counts_the_rest)
{
    // In the second case the lines at 0 and 1 ms use up the limit, those at 2, 3 and 999 ms are
    // counted, and the one at exactly 1000 ms opens a new window and carries 3. In the fourth the
    // window reopens at 120 ms, so 200 ms is still inside it; fixed ticks of 100 ms would have let
    // that line through.
    const std::vector<Case> cases = {
        {"within the limit every line is written", 3, 1000ms,
            {{0ms, true, 0}, {10ms, true, 0}, {20ms, true, 0}}},
        {"beyond the limit lines are counted, and reported with the next line after the window", 2, 1000ms,
            {{0ms, true, 0}, {1ms, true, 0}, {2ms, false, 0}, {3ms, false, 0}, {999ms, false, 0},
                {1000ms, true, 3}, {1001ms, true, 0}, {1002ms, false, 0}}},
        {"a window without suppressed lines reports nothing", 1, 100ms,
            {{0ms, true, 0}, {150ms, true, 0}, {400ms, true, 0}}},
        {"the window starts at its first line, not at a fixed tick", 1, 100ms,
            {{0ms, true, 0}, {50ms, false, 0}, {120ms, true, 1}, {200ms, false, 0}, {219ms, false, 0},
                {220ms, true, 2}}},
        {"a limit of zero still lets one line through", 0, 100ms,
            {{0ms, true, 0}, {1ms, false, 0}, {100ms, true, 1}}},
    };

    const Clock::time_point start = Clock::now();
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        // A new object for each case, so that no window or count is carried over and the shared
        // start time can serve again.
        RateLimitedKind kind("test lines", testCase.linesPerWindow, testCase.window, /*registerForFlush*/ false);
        for (const Step& step: testCase.steps)
        {
            SCOPED_TRACE(step.at.count());
            const auto decision = kind.admit(Level::info, Tag::main(), start + step.at);
            EXPECT_EQ(step.written, decision.write);
            EXPECT_EQ(step.suppressedBefore, decision.suppressedBefore);
        }
    }
}

TEST(RateLimitedKind, flush_reports_an_ended_window_once_with_the_tag_and_level_of_its_lines)
{
    vela::test::LogCapture capture(Level::verbose);
    RateLimitedKind kind("test flush lines", 1, 100ms, /*registerForFlush*/ false);
    const Clock::time_point start = Clock::now();
    const Tag tag(QStringLiteral("some::Component(0x1)"));

    EXPECT_TRUE(kind.admit(Level::warning, tag, start).write);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(kind.admit(Level::warning, tag, start + 10ms).write);

    // Not before the window has ended.
    EXPECT_EQ(0u, kind.flush(start + 99ms));
    EXPECT_EQ(0, capture.count("similar lines suppressed"));

    // A window has ended at exactly its length. The result is the number of lines reported: five
    // were admitted against a limit of one, which leaves four.
    EXPECT_EQ(4u, kind.flush(start + 100ms));
    ASSERT_EQ(1, capture.count("4 similar lines suppressed (test flush lines)"));
    // The report must carry the level and tag given to admit(), since flush() itself receives
    // neither.
    const QString line = capture.lines().back();
    EXPECT_TRUE(line.contains(" WARNING some::Component(0x1) ")) << line.toStdString();

    // Reported once: neither a second flush nor the next line repeats it; the next line opens a
    // new window.
    EXPECT_EQ(0u, kind.flush(start + 500ms));
    const auto next = kind.admit(Level::warning, tag, start + 501ms);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(0u, next.suppressedBefore);
    EXPECT_EQ(1, capture.count("similar lines suppressed"));
}

TEST(RateLimitedKind, the_macro_writes_the_suppression_line_before_the_next_line_and_skips_hidden_levels)
{
    vela::test::LogCapture capture(Level::info);
    // An hour is long enough for all the lines below to fall into one window however slowly the
    // test runs.
    static RateLimitedKind kind("macro lines", 2, 1h, /*registerForFlush*/ false);

    for (int i = 0; i < 5; ++i)
        VELA_LOG_LIMITED(kind, Level::info, Tag::main(), "line %1", i);
    // Below the level in force: neither written nor counted.
    for (int i = 0; i < 5; ++i)
        VELA_LOG_LIMITED(kind, Level::debug, Tag::main(), "debug line %1", i);

    EXPECT_TRUE(capture.contains("line 0"));
    EXPECT_TRUE(capture.contains("line 1"));
    EXPECT_FALSE(capture.contains("line 2"));
    EXPECT_FALSE(capture.contains("debug line"));
    // Two hours ahead is past the one-hour window. Of five info lines two were written, leaving 3;
    // had the debug lines been counted, this would be 8.
    EXPECT_EQ(3u, kind.flush(Clock::now() + 2h));
    EXPECT_TRUE(capture.contains("3 similar lines suppressed (macro lines)"));
}

TEST(LogPrintable, peer_text_stays_on_one_line_and_is_cut)
{
    // Each control character is replaced by one question mark, so the text keeps its length.
    EXPECT_EQ(QStringLiteral("a?b?c"), printable("a\nb\rc"));
    EXPECT_EQ(QStringLiteral("sys-1"), printable("sys-1"));
    // The limit counts the characters kept, and the dots come on top: a limit of 3 gives a text of
    // 6.
    EXPECT_EQ(QStringLiteral("abc..."), printable("abcdef", 3));
    EXPECT_EQ(QStringLiteral("?"), printable(QByteArray("\x1b", 1)));
}

} // namespace vela::utils::log::test
