/*
 * Fills a logging settings record from a key-value store, one field after another. The fields are
 * independent: text that cannot be read costs a warning and leaves that field as it was, and
 * loading goes on with the next one. Numbers and flags are fetched as text and parsed here, so
 * that the warning can quote what was written.
 */
#include "log_settings.h"

#include "platform/utils/duration_parser.h"
#include "platform/utils/kw_settings.h"

namespace vela::utils::log {

namespace {

// The prefix "log" and the name "logLevel" give "log/logLevel"; an empty prefix gives plain
// "logLevel", without a leading slash.
QString key(const QString& prefix, const char* name)
{
    return prefix.isEmpty() ? QString::fromLatin1(name) : prefix + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

void Settings::load(const KwSettings& settings, const QString& prefix)
{
    const QString levelKey = key(prefix, "logLevel");
    const QString levelText = settings.value(levelKey, toString(level)).toString();
    const Level readLevel = levelFromString(levelText);
    if (readLevel == Level::undefined)
        VELA_WARNING(Tag::main(), "Unknown log level \"%1\" in %2; using %3", levelText, levelKey, toString(level));
    else
        level = readLevel;

    // Both texts are taken unchecked. An empty one is replaced later, by Service::LoggingScope.
    logDir = settings.value(key(prefix, "logDir"), logDir).toString();
    logBaseName = settings.value(key(prefix, "logBaseName"), logBaseName).toString();

    const QString sizeKey = key(prefix, "maxFileSize");
    const QString sizeText = settings.value(sizeKey, QString::number(maxFileSize)).toString();
    // The fallback is above the 32-bit limit, so one comparison catches unreadable and oversized
    // text. Without it, 4294967296 would be cast to 0, which turns rotation off.
    const quint64 size = stringToBytes(sizeText, ~quint64(0));
    if (size > 0xFFFFFFFFull)
        VELA_WARNING(Tag::main(), "Unreadable or too large %1 \"%2\"; using %3", sizeKey, sizeText, maxFileSize);
    else
        maxFileSize = static_cast<std::uint32_t>(size);

    const QString countKey = key(prefix, "maxBackupCount");
    const QString countText = settings.value(countKey, QString::number(maxBackupCount)).toString();
    bool ok = false;
    const uint count = countText.trimmed().toUInt(&ok);
    // "-1" fails in toUInt(), and 256 is refused because the cast would make it 0.
    if (!ok || count > 255)
        VELA_WARNING(Tag::main(), "Unreadable %1 \"%2\" (0-255); using %3", countKey, countText, maxBackupCount);
    else
        maxBackupCount = static_cast<std::uint8_t>(count);

    const QString stderrKey = key(prefix, "logToStderr");
    const QString stderrText = settings.value(stderrKey, toStderr ? "true" : "false").toString().trimmed().toLower();
    if (stderrText == QLatin1String("true") || stderrText == QLatin1String("1") || stderrText == QLatin1String("yes"))
        toStderr = true;
    else if (stderrText == QLatin1String("false") || stderrText == QLatin1String("0") || stderrText == QLatin1String("no"))
        toStderr = false;
    else
        VELA_WARNING(Tag::main(), "Unreadable %1 \"%2\"; using %3", stderrKey, stderrText, toStderr);

    const QString tagLevelsKey = key(prefix, "tagLevels");
    const QString tagLevelsText = settings.value(tagLevelsKey, QString()).toString();
    // Parsed into a local list, so a bad entry leaves tagLevels untouched.
    std::vector<std::pair<QString, Level>> readTagLevels;
    QString badEntry;
    if (parseTagLevels(tagLevelsText, &readTagLevels, &badEntry))
        tagLevels = std::move(readTagLevels);
    else
        VELA_WARNING(Tag::main(), "Unreadable entry \"%1\" of %2 (prefix=level;...); ignored", badEntry, tagLevelsKey);
}

} // namespace vela::utils::log
