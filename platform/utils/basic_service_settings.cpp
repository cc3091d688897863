#include "basic_service_settings.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include "platform/utils/app_info.h"
#include "platform/utils/build_info.h"
#include "platform/utils/log/log.h"

namespace vela::utils {

namespace {

const QString kConfFileOption = QStringLiteral("--conf-file");
const QString kVersionOption = QStringLiteral("--version");

/** The options of the command line other than "-group/key value" pairs. */
const QStringList kOptions = {
    QStringLiteral("-e"), kConfFileOption, QStringLiteral("--help"), QStringLiteral("-h"), kVersionOption};

QString quoteForHelp(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

/**
 * Edit distance (insertions, deletions, substitutions and swaps of two neighbours) between two
 * texts, ignoring case.
 */
int editDistance(const QString& left, const QString& right)
{
    const QString a = left.toLower();
    const QString b = right.toLower();
    const int n = a.size();
    const int m = b.size();
    // Three rows of the usual table: the one before the previous, the previous and the current.
    std::vector<int> beforePrevious(static_cast<std::size_t>(m) + 1);
    std::vector<int> previous(static_cast<std::size_t>(m) + 1);
    std::vector<int> current(static_cast<std::size_t>(m) + 1);
    for (int j = 0; j <= m; ++j)
        previous[static_cast<std::size_t>(j)] = j;
    for (int i = 1; i <= n; ++i)
    {
        current[0] = i;
        for (int j = 1; j <= m; ++j)
        {
            const auto uj = static_cast<std::size_t>(j);
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = std::min({previous[uj] + 1, current[uj - 1] + 1, previous[uj - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, beforePrevious[uj - 2] + 1);
            current[uj] = best;
        }
        std::swap(beforePrevious, previous);
        std::swap(previous, current);
    }
    return previous[static_cast<std::size_t>(m)];
}

/** Whether a text `distance` edits away from a candidate is likely a typo of it. */
bool isNearEnough(int distance, int textLength)
{
    return distance <= std::max(1, textLength / 4) && 2 * distance < textLength;
}

/** The group of a key ("stun" of "stun/addrToListenList"); empty without one. */
QString groupOf(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : key.left(slash);
}

/** The key without its group. */
QString nameOf(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? key : key.mid(slash + 1);
}

} // namespace

BasicServiceSettings::BasicServiceSettings(
    QString organizationName, QString applicationName, QString moduleName)
    :
    m_organizationName(std::move(organizationName)),
    m_applicationName(std::move(applicationName)),
    m_moduleName(std::move(moduleName))
{
}

QString BasicServiceSettings::defaultSettingsFilePath() const
{
    return QStringLiteral("/etc/%1/%1.conf").arg(m_moduleName);
}

void BasicServiceSettings::load(int argc, const char** argv)
{
    QString confFile;
    bool confFileGiven = false;
    for (int i = 1; i < argc; ++i)
    {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == kConfFileOption)
        {
            if (i + 1 >= argc)
                throw std::runtime_error("Command-line option --conf-file needs a path");
            confFile = QString::fromLocal8Bit(argv[++i]);
            confFileGiven = true;
        }
        else if (arg.startsWith(kConfFileOption + QLatin1Char('=')))
        {
            confFile = arg.mid(kConfFileOption.size() + 1);
            confFileGiven = true;
        }
        else if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
        {
            m_showHelp = true;
        }
        else if (arg == kVersionOption)
        {
            m_showVersion = true;
        }
        else if (arg == QLatin1String("-e"))
        {
            // Run in the foreground: the only way this service runs.
        }
        else if (arg.size() > 1 && arg[0] == QLatin1Char('-') && arg[1] != QLatin1Char('-')
            && arg.contains(QLatin1Char('/')))
        {
            if (i + 1 >= argc)
            {
                throw std::runtime_error(QStringLiteral("Command-line key %1 has no value")
                    .arg(arg).toStdString());
            }
            ++i; //< the value, taken by KwSettings::parseArgs()
        }
        else
        {
            // Warned about once the known keys are known, with the nearest one.
            m_unknownArgs.append(arg);
        }
    }

    // The version is all that is asked for: nothing else is read, so nothing else can fail.
    if (m_showVersion)
        return;

    if (confFileGiven && confFile.isEmpty())
        throw std::runtime_error("Command-line option --conf-file needs a path");

    QString errorText;
    if (confFileGiven)
    {
        if (!m_settings.loadFile(confFile, &errorText))
            throw std::runtime_error(errorText.toStdString());
        m_settingsFilePath = confFile;
    }
    else if (QFileInfo::exists(defaultSettingsFilePath()))
    {
        // The default file is optional, but one that is there and cannot be read is an error.
        if (!m_settings.loadFile(defaultSettingsFilePath(), &errorText))
            throw std::runtime_error(errorText.toStdString());
        m_settingsFilePath = defaultSettingsFilePath();
    }

    m_settings.parseArgs(argc, argv);

    m_settings.setRecordingReads(true);
    m_refusedValues.clear();
    try
    {
        loadSettings();
    }
    catch (...)
    {
        m_settings.setRecordingReads(false);
        throw;
    }
    m_settings.setRecordingReads(false);

    QList<QPair<QString, QString>> helpKeys;
    for (const auto& read: m_settings.recordedReads())
        helpKeys.append(qMakePair(read.first, read.second.toString()));
    // Defaults given by setHelpDefault() win over the empty default of a read without one.
    for (const auto& given: m_helpKeys)
    {
        bool found = false;
        for (auto& key: helpKeys)
        {
            if (key.first == given.first)
            {
                key.second = given.second;
                found = true;
            }
        }
        if (!found)
            helpKeys.append(given);
    }
    m_helpKeys = helpKeys;

    warnAboutUnknownKeysAndArguments();

    // With --help the text is printed whatever the values: it is how one finds the right ones.
    if (!m_refusedValues.isEmpty() && !m_showHelp)
        throw std::runtime_error(m_refusedValues.join(QStringLiteral("; ")).toStdString());
}

void BasicServiceSettings::warnAboutUnknownKeysAndArguments() const
{
    QSet<QString> knownKeys;
    QSet<QString> knownGroups;
    for (const auto& key: m_helpKeys)
    {
        knownKeys.insert(key.first);
        knownGroups.insert(groupOf(key.first));
    }

    for (const QString& key: m_settings.allKeys())
    {
        if (knownKeys.contains(key))
            continue;
        QString where = QStringLiteral("set before loading");
        if (m_settings.isFromCommandLine(key))
            where = QStringLiteral("on the command line");
        else if (!m_settingsFilePath.isEmpty())
            where = QStringLiteral("in settings file %1").arg(m_settingsFilePath);
        const QString group = groupOf(key);
        const QString what = group.isEmpty() || knownGroups.contains(group)
            ? QStringLiteral("Unknown settings key %1 %2").arg(key, where)
            : QStringLiteral("Unknown settings group [%1] %2 (key %3)").arg(group, where, key);
        const QString nearest = nearestKnownKey(key);
        if (nearest.isEmpty())
            VELA_WARNING(log::Tag::main(), "%1 is ignored; no known key is close to it", what);
        else
            VELA_WARNING(log::Tag::main(), "%1 is ignored; did you mean %2?", what, nearest);
    }

    for (const QString& arg: m_unknownArgs)
    {
        const QString nearest = nearestKnownKey(arg);
        if (nearest.isEmpty())
            VELA_WARNING(log::Tag::main(), "Ignoring unknown command-line argument %1", arg);
        else
            VELA_WARNING(log::Tag::main(), "Ignoring unknown command-line argument %1; did you mean %2?", arg, nearest);
    }
}

QString BasicServiceSettings::nearestKnownKey(const QString& text) const
{
    // Candidates in reading order, so that of two equally near ones the earlier key is named.
    QStringList candidates;
    const bool isArgument = text.startsWith(QLatin1Char('-'));
    if (isArgument)
        candidates = kOptions;
    for (const auto& key: m_helpKeys)
        candidates.append(isArgument ? QLatin1Char('-') + key.first : key.first);

    QString best;
    int bestDistance = std::numeric_limits<int>::max();
    for (const QString& candidate: candidates)
    {
        const int distance = editDistance(text, candidate);
        if (distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    if (!best.isEmpty() && isNearEnough(bestDistance, static_cast<int>(text.size())))
        return best;

    // A key written before any [group], or under a wrong one: the same name in a known group.
    const QString name = nameOf(isArgument ? text.mid(1) : text);
    if (name.isEmpty())
        return QString();
    best.clear();
    bestDistance = std::numeric_limits<int>::max();
    for (const auto& key: m_helpKeys)
    {
        const int distance = editDistance(name, nameOf(key.first));
        if (distance < bestDistance)
        {
            best = isArgument ? QLatin1Char('-') + key.first : key.first;
            bestDistance = distance;
        }
    }
    if (!best.isEmpty() && isNearEnough(bestDistance, static_cast<int>(name.size())))
        return best;
    return QString();
}

void BasicServiceSettings::refuseValue(const QString& key, const QString& text, const QString& reason)
{
    m_refusedValues.append(QStringLiteral("Invalid %1 \"%2\": %3").arg(key, text, reason));
}

bool BasicServiceSettings::isShowHelpRequested() const
{
    return m_showHelp;
}

bool BasicServiceSettings::isShowVersionRequested() const
{
    return m_showVersion;
}

QString BasicServiceSettings::versionText() const
{
    return QStringLiteral("%1 (%2)\nversion: %3\ncommit: %4\nbuild type: %5\n")
        .arg(m_applicationName, m_moduleName, BuildInfo::version(), BuildInfo::commit(), BuildInfo::buildType());
}

void BasicServiceSettings::printVersion()
{
    const QByteArray text = versionText().toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

QString BasicServiceSettings::cmdLineArgsHelp() const
{
    QString text;
    text += QStringLiteral("%1\n\n").arg(m_applicationName);
    text += QStringLiteral("Usage: %1 [-e] [--conf-file PATH] [-group/key value]... [--help] [--version]\n\n")
        .arg(m_moduleName);
    text += QStringLiteral("  -e                 run in the foreground (the service always does)\n");
    text += QStringLiteral("  --conf-file PATH   settings file (INI: [group] then key=value); default %1,\n"
        "                     which may be absent\n").arg(defaultSettingsFilePath());
    text += QStringLiteral("  -group/key value   sets a key; wins over the settings file\n");
    text += QStringLiteral("  --help, -h         this text\n");
    text += QStringLiteral("  --version          name, version, commit and build type\n\n");
    text += QStringLiteral("Keys and their defaults:\n");
    for (const auto& key: m_helpKeys)
        text += QStringLiteral("  %1 = %2\n").arg(key.first, quoteForHelp(key.second));
    return text;
}

void BasicServiceSettings::printCmdLineArgsHelp()
{
    const QByteArray text = cmdLineArgsHelp().toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

QString BasicServiceSettings::moduleName() const
{
    return m_moduleName;
}

QVariant BasicServiceSettings::value(const QString& key, const QVariant& defaultValue) const
{
    return m_settings.value(key, defaultValue);
}

void BasicServiceSettings::setHelpDefault(const QString& key, const QString& text)
{
    // A key already present gets the new text in place and keeps its position in the help.
    for (auto& helpKey: m_helpKeys)
    {
        if (helpKey.first == key)
        {
            helpKey.second = text;
            return;
        }
    }
    m_helpKeys.append(qMakePair(key, text));
}

} // namespace vela::utils
