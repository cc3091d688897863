/*
 * Checks the logging macros with their level and tag filters, and three small helpers: the
 * assertion macro, a callable wrapper that can only be moved, and the printing of containers. The
 * logging and assertion tests create a LogCapture with a global level, write through the macros
 * and then inspect the captured lines. Tag levels are set apart from the capture, so the test that
 * sets them also clears them again.
 */
#include <list>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "platform/utils/move_only_func.h"
#include "tests/support/log_capture.h"

#include <QtCore/QRegularExpression>

namespace vela::utils::test {

using log::Level;

TEST(LogLevel, names_and_numbers_are_read)
{
    // Names are accepted in upper and lower case, DEBUG2 is a second name for verbose, and a
    // number selects a level directly. Unknown words, the number 9 and empty text give
    // Level::undefined instead of a fallback level.
    const struct { const char* text; Level level; } cases[] = {
        {"none", Level::none}, {"always", Level::always}, {"error", Level::error},
        {"WARNING", Level::warning}, {"info", Level::info}, {"debug", Level::debug},
        {"verbose", Level::verbose}, {"DEBUG2", Level::verbose}, {"6", Level::debug},
        {"2", Level::always}, {"9", Level::undefined}, {"loud", Level::undefined}, {"", Level::undefined},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.level, log::levelFromString(QString::fromLatin1(c.text))) << c.text;
}

// The qualified name of this type becomes the log tag, which is why Sample and Chatty are separate
// types: a filter can then tell them apart.
struct Sample { int value = 0; };

TEST(Log, line_carries_time_level_object_tag_and_filled_placeholders)
{
    vela::test::LogCapture capture(Level::info);
    Sample sample;
    // Arguments fill the placeholders in ascending order of their numbers, which need not start at
    // 1: "sys" goes to %2, "srv" to %3 and 7 to %4.
    VELA_INFO(&sample, "Peer %2.%3 succesfully bound, endpoints=%4", QByteArray("sys"), "srv", 7);
    VELA_DEBUG(&sample, "not written at info level");

    const auto lines = capture.lines();
    ASSERT_EQ(1, lines.size());
    const QString& line = lines.front();
    EXPECT_TRUE(line.contains(QStringLiteral("Peer sys.srv succesfully bound, endpoints=7"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("INFO"))) << line.toStdString();
    // The tag is the type name with the object's address in hex, so lines from two objects of one
    // type can be told apart.
    const QString tag = QStringLiteral("vela::utils::test::Sample(0x%1)")
        .arg(QString::number(reinterpret_cast<quintptr>(&sample), 16));
    EXPECT_TRUE(line.contains(tag)) << line.toStdString();
    // ISO-8601 UTC with milliseconds at the start of the line.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "))
        .match(line).hasMatch()) << line.toStdString();
}

struct Chatty { int value = 0; };

TEST(Log, tag_levels_override_the_global_level_for_their_prefix)
{
    vela::test::LogCapture capture(Level::info);
    std::vector<std::pair<QString, Level>> levels;
    QString bad;
    // Spaces around names and levels and a trailing semicolon are allowed, and the trailing one
    // adds no empty entry: two levels result.
    ASSERT_TRUE(log::parseTagLevels(
        " vela::utils::test::Chatty = verbose ; vela::utils::test::Sample=error;", &levels, &bad));
    ASSERT_EQ(2u, levels.size());
    // An override works in both directions. Chatty is opened up to verbose and Sample is cut down
    // to error, while the main tag has no override and stays at the global info level.
    log::setTagLevels(levels);

    Chatty chatty;
    Sample sample;
    VELA_VERBOSE(&chatty, "chatty verbose");
    VELA_INFO(&sample, "sample info");
    VELA_ERROR(&sample, "sample error");
    VELA_DEBUG(log::Tag::main(), "main debug");
    VELA_INFO(log::Tag::main(), "main info");
    // An empty list removes the overrides, so Chatty falls back to info and its next verbose line
    // is dropped.
    log::setTagLevels({});
    VELA_VERBOSE(&chatty, "chatty after reset");

    EXPECT_TRUE(capture.contains("chatty verbose"));
    EXPECT_FALSE(capture.contains("sample info"));
    EXPECT_TRUE(capture.contains("sample error"));
    EXPECT_FALSE(capture.contains("main debug"));
    EXPECT_TRUE(capture.contains("main info"));
    EXPECT_FALSE(capture.contains("chatty after reset"));

    // One unreadable level makes the parse fail and hands back the offending entry. An entry
    // without a tag fails too.
    EXPECT_FALSE(log::parseTagLevels("vela::x=loud", &levels, &bad));
    EXPECT_EQ("vela::x=loud", bad);
    EXPECT_FALSE(log::parseTagLevels("=debug", &levels, &bad));
}

TEST(Log, argument_text_is_not_scanned_for_placeholders)
{
    vela::test::LogCapture capture(Level::info);
    // Filling the placeholders one after another would turn the text into "%2 and %2" and then "b
    // and b". The expected "%2 and b" needs inserted text to be left alone.
    VELA_INFO(log::Tag::main(), "%1 and %2", "%2", "b");
    ASSERT_EQ(1, capture.lines().size());
    EXPECT_TRUE(capture.lines().front().endsWith(QStringLiteral("%2 and b")));
}

TEST(Assert, failed_check_is_logged_and_execution_goes_on)
{
    vela::test::LogCapture capture(Level::error);
    // The counter covers earlier failures as well, so only the difference is compared.
    const auto before = assertionFailureCount();
    const int x = 1;
    // The macro returns the value of the condition, so a caller can branch on it. The passing
    // check below adds neither to the count nor to the log.
    const bool passed = VELA_ASSERT(x == 2, "extra text");
    EXPECT_FALSE(passed);
    EXPECT_TRUE(VELA_ASSERT(x == 1));
    EXPECT_EQ(before + 1, assertionFailureCount());
    ASSERT_EQ(1, capture.lines().size());
    EXPECT_TRUE(capture.lines().front().contains(
        QStringLiteral("ASSERTION FAILED: %1:").arg(QString::fromUtf8(__FILE__))));
    EXPECT_TRUE(capture.lines().front().endsWith(QStringLiteral("(x == 2) extra text")));
}

TEST(MoveOnlyFunc, holds_move_only_callables_and_reports_emptiness)
{
    auto owned = std::make_unique<int>(41);
    // Capturing a unique_ptr makes the lambda impossible to copy, so std::function could not hold
    // it.
    MoveOnlyFunc<int(int)> func = [p = std::move(owned)](int add) { return *p + add; };
    ASSERT_TRUE(func);
    EXPECT_EQ(42, func(1));

    MoveOnlyFunc<int(int)> moved = std::move(func);
    // Moving must leave the source empty, not merely unspecified. The captured 41 has gone along,
    // and 41 + 2 gives 43.
    EXPECT_FALSE(func);
    EXPECT_EQ(43, moved(2));

    // An empty std::function must not be wrapped as if it were a callable, or the test for
    // emptiness would say true and the failure would show only at the call.
    MoveOnlyFunc<void()> fromEmptyStdFunction = std::function<void()>();
    EXPECT_FALSE(fromEmptyStdFunction);
    EXPECT_THROW(fromEmptyStdFunction(), std::bad_function_call);
}

TEST(ContainerString, joins_items_or_says_none)
{
    EXPECT_EQ(QStringLiteral("none"), containerString(std::vector<int>()));
    EXPECT_EQ(QStringLiteral("{ 1, 2 }"), containerString(std::vector<int>{1, 2}));
    EXPECT_EQ(QStringLiteral("{ a }"), containerString(std::list<QByteArray>{"a"}));
}

} // namespace vela::utils::test
