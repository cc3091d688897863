#pragma once

#include <chrono>

#include <boost/optional.hpp>

#include <QtCore/QString>

namespace vela::utils {

/**
 * Reads a duration: a whole non-negative number with an optional unit suffix, white space allowed
 * around the number and between it and the suffix:
 *
 *   "90" = 90 s (a bare number counts as seconds), "1500ms", "30s", "10m", "2h", "1d".
 *
 * Suffixes are case-insensitive. An empty or unreadable text (sign, fraction, unknown suffix, a
 * value that does not fit in 64-bit milliseconds) gives `fallback`.
 */
std::chrono::milliseconds parseTimerDuration(
    const QString& text, std::chrono::milliseconds fallback = std::chrono::milliseconds::zero());

/**
 * Reads an optional duration, where "no value" switches the feature off:
 * - an empty (or all white space) text gives `fallback`;
 * - "none", "off", "no", "false", "disabled" (case-insensitive) and any zero duration ("0", "0ms",
 *   "0s"...) give no value;
 * - any other text is read as parseTimerDuration() does, an unreadable one giving `fallback`.
 */
boost::optional<std::chrono::milliseconds> parseOptionalTimerDuration(
    const QString& text, std::chrono::milliseconds fallback);

/**
 * The text of a duration in the largest unit that holds it exactly, readable by
 * parseTimerDuration(): 15000 ms → "15s", 36000000 ms → "10h", 500 ms → "500ms", 0 → "0ms".
 */
QString durationToString(std::chrono::milliseconds duration);

/**
 * Reads a byte count: a whole non-negative number with an optional binary suffix K, M, G or T
 * (1024, 1024², ...; case-insensitive, optionally followed by "B" or "iB"): "512K", "10M", "1G",
 * "4096". Gives `fallback` for an empty or unreadable text or a count that does not fit in 64 bits.
 */
quint64 stringToBytes(const QString& text, quint64 fallback);

/** stringToBytes() of a literal, 0 for an unreadable one: stringToBytesConst("10M") == 10485760. */
quint64 stringToBytesConst(const char* text);

} // namespace vela::utils
