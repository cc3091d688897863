/*
 * Checks the parsing of timer durations and byte counts from text, and the writing of durations
 * back to text. The tests are tables of cases run in a loop, with the input text added to most
 * failure messages. The parsers take a fallback for unreadable text, so the tests pass one that no
 * readable case produces.
 */
#include "platform/utils/duration_parser.h"

#include <gtest/gtest.h>

namespace vela::utils::test {

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr milliseconds kFallback = 777ms;

// Makes both sides printable and keeps "none" distinct from "0ms" in comparisons.
std::string text(const boost::optional<milliseconds>& value)
{
    return value ? std::to_string(value->count()) + "ms" : std::string("none");
}

} // namespace

TEST(DurationParser, reads_durations)
{
    struct Case { const char* text; milliseconds expected; };
    // A bare number means seconds, so "90" is 90 s; spaces and letter case of the unit do not
    // matter. The last two cases overflow: the first is already too long for 64 bits, the second
    // only once its days are turned into milliseconds, about 8.6e22.
    const Case cases[] = {
        {"90", 90s},
        {" 90 ", 90s},
        {"1500ms", 1500ms},
        {"1500 MS", 1500ms},
        {"30s", 30s},
        {"10m", 10min},
        {"2h", 2h},
        {"1d", 24h},
        {"0", 0ms},
        {"0ms", 0ms},
        {"36000000ms", 10h},
        // Unreadable texts give the fallback.
        {"", kFallback},
        {"abc", kFallback},
        {"-5", kFallback},
        {"1.5s", kFallback},
        {"10x", kFallback},
        {"s", kFallback},
        {"10 s 5", kFallback},
        {"99999999999999999999", kFallback},
        {"999999999999999d", kFallback},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.expected, parseTimerDuration(QString::fromLatin1(c.text), kFallback)) << c.text;
}

TEST(DurationParser, reads_optional_durations)
{
    struct Case { const char* text; boost::optional<milliseconds> expected; };
    // Blank or unreadable text gives the fallback, while zero and the words for off give none.
    // This differs from parseTimerDuration, where "0" is a real duration of 0 ms.
    const Case cases[] = {
        {"", kFallback},
        {"   ", kFallback},
        {"unreadable", kFallback},
        {"none", boost::none},
        {"OFF", boost::none},
        {"no", boost::none},
        {"false", boost::none},
        {"disabled", boost::none},
        {"0", boost::none},
        {"0ms", boost::none},
        {"10", milliseconds(10s)},
        {"250ms", 250ms},
        {"1h", milliseconds(1h)},
    };
    for (const auto& c: cases)
        EXPECT_EQ(text(c.expected), text(parseOptionalTimerDuration(QString::fromLatin1(c.text), kFallback))) << c.text;
}

TEST(DurationParser, writes_durations_readable_back)
{
    struct Case { milliseconds duration; const char* text; };
    // The largest unit that divides evenly is chosen: 48h becomes "2d", but 90s stays, as it is
    // not a whole number of minutes.
    const Case cases[] = {
        {0ms, "0ms"}, {500ms, "500ms"}, {1500ms, "1500ms"}, {15s, "15s"}, {90s, "90s"},
        {10min, "10m"}, {10h, "10h"}, {48h, "2d"},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(QString::fromLatin1(c.text), durationToString(c.duration));
        EXPECT_EQ(c.duration, parseTimerDuration(durationToString(c.duration), kFallback));
    }
}

TEST(DurationParser, reads_byte_counts)
{
    // Not zero, so that "0" read as a value differs from a failed read.
    constexpr quint64 kNoValue = 12345;
    struct Case { const char* text; quint64 expected; };
    // Units are powers of 1024, for "MB" as well as "MiB". The last case would be about 1.1e23
    // bytes, beyond 64 bits, and must give the fallback and not a wrapped number.
    const Case cases[] = {
        {"4096", 4096},
        {"512K", 512ull * 1024},
        {"512k", 512ull * 1024},
        {"10M", 10ull * 1024 * 1024},
        {"10MB", 10ull * 1024 * 1024},
        {"10 MiB", 10ull * 1024 * 1024},
        {"1G", 1024ull * 1024 * 1024},
        {"2T", 2ull << 40},
        {"0", 0},
        {"", kNoValue},
        {"M", kNoValue},
        {"-1K", kNoValue},
        {"10X", kNoValue},
        {"99999999999T", kNoValue},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.expected, stringToBytes(QString::fromLatin1(c.text), kNoValue)) << c.text;

    EXPECT_EQ(10ull * 1024 * 1024, stringToBytesConst("10M"));
    // This variant takes no fallback: unreadable text and a null pointer both give 0.
    EXPECT_EQ(0u, stringToBytesConst("bad"));
    EXPECT_EQ(0u, stringToBytesConst(nullptr));
}

} // namespace vela::utils::test
