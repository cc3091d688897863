/*
 * Keeps settings in three maps by origin and combines them only on lookup: values set by code come
 * first, then command-line pairs, then the file, then the caller's default. The file and the
 * command line can therefore be loaded in either order. File text is parsed into a temporary map
 * and merged once all of it has been read without error. While recording is on, the const lookups
 * also append to a mutable list.
 */
#include "kw_settings.h"

#include <QtCore/QFile>
#include <QtCore/QSet>

namespace vela::utils {

namespace {

const QString kConfFileOption = QStringLiteral("--conf-file");

/** Unquotes a value written in double quotes; false on a missing closing quote. */
bool unquote(const QString& text, QString* out)
{
    QString result;
    result.reserve(text.size());
    // Starts after the opening quote, which the caller has already seen.
    for (int i = 1; i < text.size(); ++i)
    {
        const QChar c = text[i];
        // A backslash makes the next character literal whatever it is, so \n gives "n", not a line
        // break. A backslash at the very end is kept as text, and the value then fails for want of
        // a closing quote.
        if (c == QLatin1Char('\\') && i + 1 < text.size())
        {
            result += text[++i];
            continue;
        }
        if (c == QLatin1Char('"'))
        {
            if (i != text.size() - 1)
                return false; //< something after the closing quote
            *out = result;
            return true;
        }
        result += c;
    }
    return false;
}

} // namespace

bool KwSettings::loadFile(const QString& path, QString* errorText)
{
    QFile file(path);
    if (!file.exists())
    {
        if (errorText)
            *errorText = QStringLiteral("Settings file %1 does not exist").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly))
    {
        if (errorText)
            *errorText = QStringLiteral("Cannot read settings file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = file.readAll();
    // readAll() returns what it got even when reading fails midway, so without this check a
    // cut-off text would be parsed as the whole file.
    if (file.error() != QFileDevice::NoError)
    {
        if (errorText)
            *errorText = QStringLiteral("Cannot read settings file %1: %2").arg(path, file.errorString());
        return false;
    }
    return loadText(text, path, errorText);
}

bool KwSettings::loadText(const QByteArray& text, const QString& sourceName, QString* errorText)
{
    // Parsed apart from m_fileValues, so that an error on a late line does not leave the earlier
    // lines applied.
    QMap<QString, QString> values;
    QString parseError;
    if (!parseIni(text, &values, &parseError))
    {
        if (errorText)
            *errorText = QStringLiteral("Settings file %1: %2").arg(sourceName, parseError);
        return false;
    }
    // Merges rather than replaces: keys from an earlier load that this text does not name keep
    // their values.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_fileValues.insert(it.key(), it.value());
    return true;
}

bool KwSettings::parseIni(const QByteArray& text, QMap<QString, QString>* out, QString* errorText) const
{
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    QString group;
    for (int index = 0; index < lines.size(); ++index)
    {
        // Trimming also drops the "\r" that a CRLF line end leaves after the split.
        const QString line = lines[index].trimmed();
        const int lineNumber = index + 1;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;

        if (line.startsWith(QLatin1Char('[')))
        {
            // The size check refuses "[]"; "[ ]" passes it and is caught below, once the name is
            // trimmed to nothing.
            if (!line.endsWith(QLatin1Char(']')) || line.size() < 3)
            {
                *errorText = QStringLiteral("line %1: a group is written [name]").arg(lineNumber);
                return false;
            }
            group = line.mid(1, line.size() - 2).trimmed();
            if (group.isEmpty())
            {
                *errorText = QStringLiteral("line %1: empty group name").arg(lineNumber);
                return false;
            }
            continue;
        }

        // The first "=" separates, so "a=b=c" gives "a" the value "b=c".
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
        {
            *errorText = QStringLiteral("line %1: expected name=value").arg(lineNumber);
            return false;
        }
        const QString name = line.left(equals).trimmed();
        if (name.isEmpty())
        {
            *errorText = QStringLiteral("line %1: empty name").arg(lineNumber);
            return false;
        }
        QString value = line.mid(equals + 1).trimmed();
        // Quotes matter only when they open the value: in x "y" they stay part of the text.
        if (value.startsWith(QLatin1Char('"')))
        {
            QString unquoted;
            if (!unquote(value, &unquoted))
            {
                *errorText = QStringLiteral("line %1: unterminated quoted value").arg(lineNumber);
                return false;
            }
            value = unquoted;
        }
        out->insert(group.isEmpty() ? name : group + QLatin1Char('/') + name, value);
    }
    return true;
}

void KwSettings::parseArgs(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == kConfFileOption)
        {
            ++i; //< its value is a path, not a key
            continue;
        }
        if (arg.size() < 2 || arg[0] != QLatin1Char('-') || arg[1] == QLatin1Char('-'))
            continue;
        const QString key = arg.mid(1);
        // A key without a group is not taken from the command line; this also passes over plain
        // switches.
        if (!key.contains(QLatin1Char('/')))
            continue;
        if (i + 1 >= argc)
            break;
        // The next argument is the value whatever it starts with: "-a/b -5" sets "a/b" to "-5".
        // Advancing `i` keeps it from being examined as a key.
        m_argValues.insert(key, QString::fromLocal8Bit(argv[++i]));
    }
}

QVariant KwSettings::value(const QString& key, const QVariant& defaultValue) const
{
    // Recorded before the lookup, so keys that have no value anywhere are listed too.
    if (m_recording)
        recordRead(key, defaultValue);

    auto set = m_setValues.constFind(key);
    // Presence decides, not content: a key set to an invalid QVariant still hides the other maps
    // and the default.
    if (set != m_setValues.cend())
        return set.value();
    auto arg = m_argValues.constFind(key);
    if (arg != m_argValues.cend())
        return QVariant(arg.value());
    auto file = m_fileValues.constFind(key);
    if (file != m_fileValues.cend())
        return QVariant(file.value());
    return defaultValue;
}

bool KwSettings::contains(const QString& key) const
{
    // There is no default to record here; when contains() is the first call for a key, its entry
    // keeps an invalid QVariant even if value() follows with a default.
    if (m_recording)
        recordRead(key, QVariant());
    return m_setValues.contains(key) || m_argValues.contains(key) || m_fileValues.contains(key);
}

bool KwSettings::isFromCommandLine(const QString& key) const
{
    // A value set by code hides the command-line pair, so the answer is then false.
    return !m_setValues.contains(key) && m_argValues.contains(key);
}

void KwSettings::setValue(const QString& key, const QVariant& value)
{
    m_setValues.insert(key, value);
}

QStringList KwSettings::allKeys() const
{
    // The set lists a key once even if several maps hold it; its order is arbitrary, hence the
    // sort below.
    QSet<QString> keys;
    for (auto it = m_fileValues.cbegin(); it != m_fileValues.cend(); ++it)
        keys.insert(it.key());
    for (auto it = m_argValues.cbegin(); it != m_argValues.cend(); ++it)
        keys.insert(it.key());
    for (auto it = m_setValues.cbegin(); it != m_setValues.cend(); ++it)
        keys.insert(it.key());
    QStringList result(keys.begin(), keys.end());
    result.sort();
    return result;
}

void KwSettings::setRecordingReads(bool enabled)
{
    m_recording = enabled;
    // Cleared only when recording is switched on, so the list can still be fetched after switching
    // it off.
    if (enabled)
        m_recordedReads.clear();
}

QList<QPair<QString, QVariant>> KwSettings::recordedReads() const
{
    return m_recordedReads;
}

void KwSettings::recordRead(const QString& key, const QVariant& defaultValue) const
{
    // Searches the list itself, since its order is the order of first reads that recordedReads()
    // returns.
    for (const auto& read: m_recordedReads)
    {
        if (read.first == key)
            return;
    }
    m_recordedReads.append(qMakePair(key, defaultValue));
}

} // namespace vela::utils
