/*
 * Builds a Prometheus text page by appending to one string. family() checks the name, writes the
 * HELP and TYPE lines and remembers the name; the sample() overloads then add one line each under
 * it, sharing writeSampleStart() for the name and labels. An empty remembered name means that the
 * family was refused, and its samples are dropped too. No lock is taken, so threads sharing an
 * object must bring their own.
 */
#include "text_exposition.h"

#include <charconv>
#include <cmath>

namespace vela::utils::metrics {

namespace {

bool isNameStart(char c, bool colonAllowed)
{
    // ASCII ranges rather than isalpha(), whose answer depends on the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

bool isValidName(std::string_view name, bool colonAllowed)
{
    // The first character is checked apart because a digit may follow but not lead: a1 passes, 1a
    // does not.
    if (name.empty() || !isNameStart(name.front(), colonAllowed))
        return false;
    for (const char c: name)
    {
        if (!isNameStart(c, colonAllowed) && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

/** Backslash and newline escaped, and the double quote too when `quote`. */
void appendEscaped(std::string* out, std::string_view text, bool quote)
{
    for (const char c: text)
    {
        if (c == '\\')
            out->append("\\\\");
        else if (c == '\n')
            out->append("\\n");
        else if (quote && c == '"')
            out->append("\\\"");
        else
            out->push_back(c);
    }
}

template<typename Integer>
void appendInteger(std::string* out, Integer value)
{
    // 64-bit values take at most 20 characters, sign included, so to_chars() cannot run out of
    // room. It writes no terminating null, hence the end pointer below.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out->append(buffer, result.ptr);
}

} // namespace

bool TextExposition::isValidMetricName(std::string_view name)
{
    return isValidName(name, /*colonAllowed*/ true);
}

bool TextExposition::isValidLabelName(std::string_view name)
{
    // Names starting with "__" are reserved for Prometheus itself.
    return isValidName(name, /*colonAllowed*/ false) && name.substr(0, 2) != "__";
}

void TextExposition::family(std::string_view name, std::string_view help, Type type)
{
    // Cleared before the check, so that samples after a refused name do not land under the
    // previous family.
    m_familyName.clear();
    if (!isValidMetricName(name))
        return;
    m_familyName = name;

    m_text.append("# HELP ").append(name).push_back(' ');
    appendEscaped(&m_text, help, /*quote*/ false);
    m_text.append("\n# TYPE ").append(name).append(type == Type::counter ? " counter\n" : " gauge\n");
}

void TextExposition::writeSampleStart(std::initializer_list<Label> labels)
{
    m_text.append(m_familyName);
    bool first = true;
    for (const auto& [name, value]: labels)
    {
        if (!isValidLabelName(name))
            continue;
        // The first valid label opens the brace: of the labels 1a and b only b is written, after
        // '{', and with no valid label there are no braces at all.
        m_text.push_back(first ? '{' : ',');
        first = false;
        m_text.append(name).append("=\"");
        appendEscaped(&m_text, value, /*quote*/ true);
        m_text.push_back('"');
    }
    if (!first)
        m_text.push_back('}');
    m_text.push_back(' ');
}

void TextExposition::sample(std::initializer_list<Label> labels, std::uint64_t value)
{
    if (m_familyName.empty())
        return;
    writeSampleStart(labels);
    appendInteger(&m_text, value);
    m_text.push_back('\n');
}

void TextExposition::sample(std::initializer_list<Label> labels, std::int64_t value)
{
    if (m_familyName.empty())
        return;
    writeSampleStart(labels);
    appendInteger(&m_text, value);
    m_text.push_back('\n');
}

void TextExposition::sample(std::initializer_list<Label> labels, double value)
{
    if (m_familyName.empty())
        return;
    writeSampleStart(labels);
    if (std::isnan(value))
    {
        m_text.append("NaN");
    }
    else if (std::isinf(value))
    {
        m_text.append(value > 0 ? "+Inf" : "-Inf");
    }
    else
    {
        // to_chars() gives the shortest text that reads back as the same double, with a decimal
        // point whatever the locale; 32 characters are enough for that.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        m_text.append(buffer, result.ptr);
    }
    m_text.push_back('\n');
}

void TextExposition::single(std::string_view name, std::string_view help, Type type, std::uint64_t value)
{
    family(name, help, type);
    sample({}, value);
}

} // namespace vela::utils::metrics
