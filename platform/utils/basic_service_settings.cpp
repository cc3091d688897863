/*
 * Turns the command line and an optional INI file into settings, then builds the help text from
 * what was read. load() scans the arguments first because they may name the file, loads the file,
 * applies the -group/key overrides on top and only then lets the subclass read its values in
 * loadSettings(). Reads made during that call are recorded and merged with the defaults from
 * setHelpDefault(), so the key list in the help is complete only after load() has succeeded.
 */
#include "basic_service_settings.h"

#include <cstdio>
#include <stdexcept>

#include <QtCore/QFileInfo>

#include "platform/utils/app_info.h"
#include "platform/utils/log/log.h"

namespace vela::utils {

namespace {

const QString kConfFileOption = QStringLiteral("--conf-file");

QString quoteForHelp(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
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
    // Both %2 markers take the module name, so a module called relay gives
    // /opt/orvane/relay/etc/relay.conf. The organisation name passed to the constructor plays no
    // part here.
    return QStringLiteral("/opt/%1/%2/etc/%2.conf").arg(AppInfo::linuxOrganizationName(), m_moduleName);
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
            // Takes the next argument whatever it looks like; when the option is repeated, the
            // last path wins.
            confFile = QString::fromLocal8Bit(argv[++i]);
            confFileGiven = true;
        }
        else if (arg.startsWith(kConfFileOption + QLatin1Char('=')))
        {
            // Skips the 11 characters of the option and the equals sign: --conf-file=/a.conf gives
            // /a.conf. Nothing after the sign gives an empty path, which is rejected after the
            // loop.
            confFile = arg.mid(kConfFileOption.size() + 1);
            confFileGiven = true;
        }
        else if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
        {
            // Loading still goes on, since the help lists the keys that loadSettings() reads.
            m_showHelp = true;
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
            // Without this step a value such as the --help in "-group/key --help" would be taken
            // for an option of its own.
            ++i; //< the value, taken by KwSettings::parseArgs()
        }
        else
        {
            VELA_WARNING(log::Tag::main(), "Ignoring unknown command-line argument %1", arg);
        }
    }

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
    try
    {
        loadSettings();
    }
    catch (...)
    {
        // Recording must end on failure too, otherwise reads made after a caught exception would
        // still be recorded.
        m_settings.setRecordingReads(false);
        throw;
    }
    m_settings.setRecordingReads(false);

    // Built as a separate list because m_helpKeys still holds the setHelpDefault() entries, which
    // the loop below needs. Recorded reads come first, in their order; given keys that were never
    // read are appended.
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
}

bool BasicServiceSettings::isShowHelpRequested() const
{
    return m_showHelp;
}

QString BasicServiceSettings::cmdLineArgsHelp() const
{
    QString text;
    text += QStringLiteral("%1\n\n").arg(m_applicationName);
    text += QStringLiteral("Usage: %1 [-e] [--conf-file PATH] [-group/key value]... [--help]\n\n")
        .arg(m_moduleName);
    text += QStringLiteral("  -e                 run in the foreground (the service always does)\n");
    text += QStringLiteral("  --conf-file PATH   settings file (INI: [group] then key=value); default %1,\n"
        "                     which may be absent\n").arg(defaultSettingsFilePath());
    text += QStringLiteral("  -group/key value   sets a key; wins over the settings file\n");
    text += QStringLiteral("  --help, -h         this text\n\n");
    text += QStringLiteral("Keys and their defaults:\n");
    // Both texts go into one arg() call, so a default that contains %2 is printed as it stands
    // rather than filled in.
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
