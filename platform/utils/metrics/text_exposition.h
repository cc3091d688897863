#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vela::utils::metrics {

/**
 * Writes metric families in the Prometheus text exposition format 0.0.4:
 *
 *   # HELP vela_requests_total Requests answered.
 *   # TYPE vela_requests_total counter
 *   vela_requests_total{method="bind",result="ok"} 3
 *
 * Call family() once per family, then sample() for each of its samples. HELP texts and label
 * values are escaped (backslash, newline and, in label values, the double quote); names are the
 * caller's constants and must match [a-zA-Z_:][a-zA-Z0-9_:]* (label names without ':'); a family
 * or label with a name that does not is skipped, so the page always parses.
 */
class TextExposition
{
public:
    /** The Content-Type of the page. */
    static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

    enum class Type { counter, gauge };

    using Label = std::pair<std::string_view, std::string_view>;

    /** Starts a family: its HELP and TYPE lines. */
    void family(std::string_view name, std::string_view help, Type type);

    /** A sample of the current family. */
    void sample(std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::initializer_list<Label> labels, std::int64_t value);
    void sample(std::initializer_list<Label> labels, double value);
    void sample(std::uint64_t value) { sample({}, value); }

    /** A family of one sample without labels. */
    void single(std::string_view name, std::string_view help, Type type, std::uint64_t value);

    const std::string& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

    static bool isValidMetricName(std::string_view name);
    static bool isValidLabelName(std::string_view name);

private:
    void writeSampleStart(std::initializer_list<Label> labels);

    std::string m_text; //< the page so far
    std::string m_familyName; //< of the family being written; empty when it was skipped
};

} // namespace vela::utils::metrics
