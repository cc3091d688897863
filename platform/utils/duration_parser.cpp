/*
 * Reads durations and byte counts written as a number with a unit, and writes durations as text.
 * splitNumber() separates the number from the lower-case suffix, the caller picks a factor for the
 * suffix, and multiply() applies it with a range check. The public readers report no error: a
 * failure becomes the fallback value.
 */
#include "duration_parser.h"

#include <limits>

namespace vela::utils {

namespace {

/** Splits "  123 suffix " into the number and the lower-case suffix; false if no digits lead. */
bool splitNumber(const QString& text, quint64* number, QString* suffix)
{
    const QString trimmed = text.trimmed();
    int digits = 0;
    // isDigit() also accepts digits of other scripts, so the test below 128 keeps only ASCII. "-5"
    // has no leading digits and fails; "1.5h" leaves the suffix ".5h", which the callers reject.
    while (digits < trimmed.size() && trimmed[digits].isDigit() && trimmed[digits].unicode() < 128)
        ++digits;
    if (digits == 0)
        return false;
    bool ok = false;
    *number = trimmed.left(digits).toULongLong(&ok);
    if (!ok)
        return false;
    *suffix = trimmed.mid(digits).trimmed().toLower();
    return true;
}

// Dividing the limit avoids computing a product that could overflow: with limit 100 and factor 30,
// 3 passes and gives 90, while 4 fails.
bool multiply(quint64 value, quint64 factor, quint64 limit, quint64* out)
{
    if (factor != 0 && value > limit / factor)
        return false;
    *out = value * factor;
    return true;
}

bool readDuration(const QString& text, std::chrono::milliseconds* out)
{
    quint64 number = 0;
    QString suffix;
    if (!splitNumber(text, &number, &suffix))
        return false;

    // The largest factor, 86400000 for a day, still fits in an int, so the products below need no
    // 64-bit literals.
    quint64 factor = 0;
    if (suffix.isEmpty() || suffix == QLatin1String("s"))
        factor = 1000;
    else if (suffix == QLatin1String("ms"))
        factor = 1;
    else if (suffix == QLatin1String("m"))
        factor = 60 * 1000;
    else if (suffix == QLatin1String("h"))
        factor = 60 * 60 * 1000;
    else if (suffix == QLatin1String("d"))
        factor = 24 * 60 * 60 * 1000;
    else
        return false;

    quint64 milliseconds = 0;
    // The signed maximum, so that the cast to the milliseconds count cannot turn negative.
    const auto limit = static_cast<quint64>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    if (!multiply(number, factor, limit, &milliseconds))
        return false;
    *out = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
    return true;
}

} // namespace

std::chrono::milliseconds parseTimerDuration(const QString& text, std::chrono::milliseconds fallback)
{
    std::chrono::milliseconds result{0};
    return readDuration(text, &result) ? result : fallback;
}

boost::optional<std::chrono::milliseconds> parseOptionalTimerDuration(
    const QString& text, std::chrono::milliseconds fallback)
{
    const QString word = text.trimmed().toLower();
    if (word.isEmpty())
        return fallback;
    if (word == QLatin1String("none") || word == QLatin1String("off") || word == QLatin1String("no")
        || word == QLatin1String("false") || word == QLatin1String("disabled"))
    {
        return boost::none;
    }

    std::chrono::milliseconds result{0};
    if (!readDuration(word, &result))
        return fallback;
    // Tests the value instead of the text, so "0", "0ms" and "0d" all mean no value.
    if (result == std::chrono::milliseconds::zero())
        return boost::none;
    return result;
}

QString durationToString(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    // Zero is divisible by every unit and would otherwise come out as "0d".
    if (ms == 0)
        return QStringLiteral("0ms");
    struct Unit { qint64 factor; const char* suffix; };
    static const Unit kUnits[] = {
        {24LL * 60 * 60 * 1000, "d"}, {60LL * 60 * 1000, "h"}, {60LL * 1000, "m"}, {1000, "s"}};
    // Goes from the largest unit down and takes the first that divides exactly: 90000 ms is no
    // whole number of minutes, so it gives "90s".
    for (const auto& unit: kUnits)
    {
        if (ms % unit.factor == 0)
            return QString::number(ms / unit.factor) + QLatin1String(unit.suffix);
    }
    return QString::number(ms) + QStringLiteral("ms");
}

quint64 stringToBytes(const QString& text, quint64 fallback)
{
    quint64 number = 0;
    QString suffix;
    if (!splitNumber(text, &number, &suffix))
        return fallback;

    // "ib" is tested first because it also ends in "b"; "mib" would otherwise be cut to "mi". A
    // lone "b" leaves an empty suffix, meaning plain bytes.
    if (suffix.endsWith(QLatin1String("ib")))
        suffix.chop(2);
    else if (suffix.endsWith(QLatin1Char('b')))
        suffix.chop(1);

    int shift = 0;
    if (suffix.isEmpty())
        shift = 0;
    else if (suffix == QLatin1String("k"))
        shift = 10;
    else if (suffix == QLatin1String("m"))
        shift = 20;
    else if (suffix == QLatin1String("g"))
        shift = 30;
    else if (suffix == QLatin1String("t"))
        shift = 40;
    else
        return fallback;

    quint64 bytes = 0;
    // "10M" is 10 * 2^20 = 10485760.
    if (!multiply(number, quint64(1) << shift, std::numeric_limits<quint64>::max(), &bytes))
        return fallback;
    return bytes;
}

quint64 stringToBytesConst(const char* text)
{
    return text ? stringToBytes(QString::fromLatin1(text), 0) : 0;
}

} // namespace vela::utils
