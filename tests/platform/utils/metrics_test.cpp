/*
 * Checks the text page built by TextExposition and the sums kept by Counter and CounterArray under
 * concurrent use. A page is built in order: family() writes the HELP and TYPE lines, the sample()
 * calls after it belong to that family until the next one, and text() returns the whole. The
 * counter test lets its threads share the same objects and reads the sums only after joining them
 * all.
 */
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utils/metrics/metrics.h"
#include "platform/utils/metrics/text_exposition.h"

namespace vela::utils::metrics::test {

using Type = TextExposition::Type;

TEST(TextExposition, writes_help_type_and_escaped_samples)
{
    TextExposition page;
    // Help text has its line break and backslash escaped but keeps its quotes, while label values
    // have all three escaped.
    page.family("vela_answers_total", "Answers, by \"kind\".\nSecond line \\ end", Type::counter);
    page.sample({{"kind", "a\"b"}, {"path", "c:\\d\ne"}}, std::uint64_t{3});
    // The largest 64-bit unsigned value must come out digit for digit, which a detour through
    // double or a signed type would spoil. Without labels the braces are left out.
    page.sample({}, std::uint64_t{18446744073709551615ULL});
    page.family("vela_level", "A level.", Type::gauge);
    page.sample({{"side", "low"}}, std::int64_t{-5});

    EXPECT_EQ(
        "# HELP vela_answers_total Answers, by \"kind\".\\nSecond line \\\\ end\n"
        "# TYPE vela_answers_total counter\n"
        "vela_answers_total{kind=\"a\\\"b\",path=\"c:\\\\d\\ne\"} 3\n"
        "vela_answers_total 18446744073709551615\n"
        "# HELP vela_level A level.\n"
        "# TYPE vela_level gauge\n"
        "vela_level{side=\"low\"} -5\n",
        page.text());
}

TEST(TextExposition, writes_floating_point_values_as_the_format_spells_them)
{
    // 1766430000.123 has 13 significant digits, so printing with the usual six would fail this
    // case. Infinities and NaN have fixed spellings that differ from those of the C library.
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {1.5, "1.5"},
        {1766430000.123, "1766430000.123"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.text);
        TextExposition page;
        page.family("vela_value", "A value.", Type::gauge);
        page.sample({}, c.value);
        EXPECT_EQ(std::string("# HELP vela_value A value.\n# TYPE vela_value gauge\nvela_value ") + c.text + "\n",
            page.text());
    }
}

TEST(TextExposition, skips_families_and_labels_with_names_the_format_does_not_allow)
{
    // The two rules differ in the middle rows: a colon or two leading underscores are accepted in
    // a metric name but not in a label name.
    const struct
    {
        const char* name;
        bool metricValid;
        bool labelValid;
    } cases[] = {
        {"vela_ok", true, true},
        {"_leading_underscore", true, true},
        {"with:colon", true, false},
        {"__reserved", true, false},
        {"9starts_with_digit", false, false},
        {"has-hyphen", false, false},
        {"has space", false, false},
        {"", false, false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.metricValid, TextExposition::isValidMetricName(c.name));
        EXPECT_EQ(c.labelValid, TextExposition::isValidLabelName(c.name));

        TextExposition page;
        page.family(c.name, "Help.", Type::counter);
        // The first label is valid in each case, so a bad second one is seen to be dropped alone:
        // "with:colon" gives with:colon{kept="1"} 7.
        page.sample({{"kept", "1"}, {c.name, "2"}}, std::uint64_t{7});
        if (!c.metricValid)
        {
            // A family with a bad name takes its samples with it; otherwise they would appear
            // under the previous family or under none.
            EXPECT_EQ("", page.text());
            continue;
        }
        const std::string labels = c.labelValid
            ? std::string("{kept=\"1\",") + c.name + "=\"2\"}" : std::string("{kept=\"1\"}");
        EXPECT_EQ(std::string("# HELP ") + c.name + " Help.\n# TYPE " + c.name + " counter\n"
            + c.name + labels + " 7\n", page.text());
    }
}

TEST(CounterArray, sums_what_many_threads_count)
{
    enum class Kind { first, second, third };
    CounterArray<3> counters;
    Counter single;
    constexpr int kThreads = 12; //< more than the shards: some threads share one
    constexpr int kIncrements = 30'000; //< a multiple of the three kinds
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop changes it while threads run. The counters are
        // captured by reference and stay alive until the joins below.
        threads.emplace_back(
            [&, t]()
            {
                for (int i = 0; i < kIncrements; ++i)
                {
                    counters.addFor(static_cast<Kind>(i % 3));
                    ++single;
                }
                // Index 2 is Kind::third, so on top of its increments that kind gets 0 + 1 + ... +
                // 11 = 66.
                counters.add(2, static_cast<std::uint64_t>(t));
            });
    }
    for (auto& thread: threads)
        thread.join();

    // 12 * 30000 / 3 = 120000 for each kind. The third then reads 120066, the single counter
    // 360000 and the total 360066.
    const std::uint64_t perKind = kThreads * kIncrements / 3;
    EXPECT_EQ(perKind, counters.valueFor(Kind::first));
    EXPECT_EQ(perKind, counters.valueFor(Kind::second));
    EXPECT_EQ(perKind + kThreads * (kThreads - 1) / 2, counters.valueFor(Kind::third));
    EXPECT_EQ(static_cast<std::uint64_t>(kThreads) * kIncrements, single.value());
    EXPECT_EQ(3 * perKind + kThreads * (kThreads - 1) / 2, counters.total());

    // An index out of range counts nothing and reads zero.
    counters.add(3);
    EXPECT_EQ(0u, counters.value(3));
    EXPECT_EQ(3 * perKind + kThreads * (kThreads - 1) / 2, counters.total());
}

} // namespace vela::utils::metrics::test
