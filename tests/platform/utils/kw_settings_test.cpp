/*
 * Writes small configuration files into a temporary directory and checks the values read back by
 * key, first from KwSettings alone and then through a BasicServiceSettings subclass. Values come
 * in layers: the file is loaded first, command-line pairs replace what it gave, and setValue()
 * replaces both. SampleSettings fills its fields in loadSettings(), which runs as part of load(),
 * so the tests look at them once load() has returned. The same reads give the help text its keys
 * and defaults.
 */
#include "platform/utils/kw_settings.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/utils/basic_service_settings.h"

namespace vela::utils::test {

namespace {

// Uses the one name test.conf and truncates it, so a later call in the same directory replaces the
// earlier file. The QFile closes, and so flushes, when it goes out of scope, before the caller
// opens the returned path.
QString writeFile(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("test.conf"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
}

} // namespace

TEST(KwSettings, reads_file_and_command_line_overrides_it)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A key is joined to its group with a slash, and spaces inside the brackets are dropped: the
    // line under "[ cloudConnect ]" becomes cloudConnect/tcpReverseRetryPolicy/maxCount. The key
    // before the first group keeps its bare name.
    const QString path = writeFile(dir,
        "; comment\n"
        "# another comment\n"
        "top = level\n"
        "[stun]\n"
        "addrToListenList = 0.0.0.0:3345,,0.0.0.0:3346\r\n"
        "keepAliveOptions = \"{ 10, 10, 3 }\"\n"
        "\n"
        "[ cloudConnect ]\n"
        "tcpReverseRetryPolicy/maxCount=9\n"
        "empty = \"\"\n"
        "spaces = \"  a b  \"\n"
        "escaped = \"say \\\"hi\\\" \\\\ there\"\n"
        "withSemicolon = a;b\n"
        "[log]\n"
        "logLevel = info\n"
        "logLevel = debug\n");

    KwSettings settings;
    QString error;
    ASSERT_TRUE(settings.loadFile(path, &error)) << error.toStdString();

    EXPECT_EQ("level", settings.value("top").toString());
    // This line ends in CRLF, and the carriage return must not stay in the value. The doubled
    // comma is kept, since the value is not split into a list here.
    EXPECT_EQ("0.0.0.0:3345,,0.0.0.0:3346", settings.value("stun/addrToListenList").toString());
    EXPECT_EQ("{ 10, 10, 3 }", settings.value("stun/keepAliveOptions").toString());
    EXPECT_EQ("9", settings.value("cloudConnect/tcpReverseRetryPolicy/maxCount").toString());
    // A key set to an empty quoted text is present, so the default passed to value() is not used
    // for it.
    EXPECT_TRUE(settings.contains("cloudConnect/empty"));
    EXPECT_EQ("", settings.value("cloudConnect/empty", "default").toString());
    EXPECT_EQ("  a b  ", settings.value("cloudConnect/spaces").toString());
    EXPECT_EQ("say \"hi\" \\ there", settings.value("cloudConnect/escaped").toString());
    // A semicolon starts a comment at the beginning of a line, not inside a value.
    EXPECT_EQ("a;b", settings.value("cloudConnect/withSemicolon").toString());
    // The group sets logLevel twice, and the later line wins.
    EXPECT_EQ("debug", settings.value("log/logLevel").toString());
    EXPECT_FALSE(settings.contains("log/logDir"));
    EXPECT_EQ("fallback", settings.value("log/logDir", "fallback").toString());

    // A key is a single dash and a name with a slash in it, followed by its value. "-not/a/key"
    // stands where --conf-file expects its path, "-noSlash" lacks the slash, "--long/option" has
    // two dashes and "-dangling/key" has nothing after it, so none of them is stored.
    const char* argv[] = {
        "/path/to/bin", "-e", "--conf-file", "-not/a/key", "-log/logLevel", "DEBUG2",
        "-stun/addrToListenList", "", "-noSlash", "x", "--long/option", "y", "-dangling/key"};
    settings.parseArgs(static_cast<int>(std::size(argv)), argv);
    EXPECT_EQ("DEBUG2", settings.value("log/logLevel").toString());
    // An empty argument is a value like another: it replaces the address list from the file.
    EXPECT_EQ("", settings.value("stun/addrToListenList").toString());
    EXPECT_FALSE(settings.contains("not/a/key"));
    EXPECT_FALSE(settings.contains("long/option"));
    EXPECT_FALSE(settings.contains("dangling/key"));

    settings.setValue("log/logLevel", "error");
    EXPECT_EQ("error", settings.value("log/logLevel").toString());

    // Keys come back sorted, not in file order: "top" is first in the file and last here. A key
    // set by the file, the arguments and setValue() is listed once.
    EXPECT_EQ(
        QStringList({"cloudConnect/empty", "cloudConnect/escaped", "cloudConnect/spaces",
            "cloudConnect/tcpReverseRetryPolicy/maxCount", "cloudConnect/withSemicolon",
            "log/logLevel", "stun/addrToListenList", "stun/keepAliveOptions", "top"}),
        settings.allKeys());
}

TEST(KwSettings, reports_unreadable_files)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case { QByteArray text; const char* expectedError; };
    const Case cases[] = {
        {"[stun]\nnot a pair\n", "line 2: expected name=value"},
        {"[stun\nx=1\n", "line 1: a group is written [name]"},
        {"[]\n", "line 1"},
        {"=value\n", "line 1: empty name"},
        {"x = \"open\n", "line 1: unterminated quoted value"},
    };
    for (const auto& c: cases)
    {
        KwSettings settings;
        // A value set before the load shows that a failed one changes nothing: this key survives,
        // and no key from the broken file is added.
        settings.setValue("kept", "yes");
        QString error;
        EXPECT_FALSE(settings.loadFile(writeFile(dir, c.text), &error)) << c.text.constData();
        EXPECT_TRUE(error.contains(QLatin1String(c.expectedError))) << error.toStdString();
        EXPECT_EQ(QStringList({"kept"}), settings.allKeys());
    }

    KwSettings settings;
    QString error;
    EXPECT_FALSE(settings.loadFile(dir.filePath("missing.conf"), &error));
    EXPECT_TRUE(error.contains("does not exist")) << error.toStdString();
}

namespace {

class SampleSettings: public BasicServiceSettings
{
public:
    SampleSettings(): BasicServiceSettings("Org", "Sample App", "sample_module") {}

    QString dataDir() const override { return m_dataDir; }
    log::Settings logging() const override { return m_logging; }

    QString m_dataDir;
    QString m_name;
    log::Settings m_logging;

protected:
    void loadSettings() override
    {
        m_dataDir = value("general/dataDir", "/tmp/sample").toString();
        m_name = value("general/name", "unnamed").toString();
        m_logging.load(settings(), "log");
        // A second read with another default must neither add a line to the help nor replace the
        // first default, "unnamed".
        value("general/name", "read twice, listed once");
        // This read passes no default, so the help takes its text from setHelpDefault() below.
        settings().value("group/noDefault");
        setHelpDefault("group/noDefault", "15s");
    }
};

} // namespace

TEST(BasicServiceSettings, help_lists_every_key_read_with_its_default)
{
    SampleSettings settings;
    const char* argv[] = {"/bin/sample", "--help", "-general/name", "given"};
    settings.load(static_cast<int>(std::size(argv)), argv);
    // Asking for help does not cut loading short: the pair after --help is still applied, and
    // loadSettings() has run, without which there would be no keys to list.
    ASSERT_TRUE(settings.isShowHelpRequested());
    EXPECT_EQ("given", settings.m_name);

    const QString help = settings.cmdLineArgsHelp();
    // The help shows defaults, not current values: general/name is listed as "unnamed" although
    // the command line gave "given".
    for (const char* line: {
        "general/dataDir = \"/tmp/sample\"",
        "general/name = \"unnamed\"",
        "log/logLevel = \"info\"",
        "log/logDir = \"\"",
        "log/maxFileSize = \"10485760\"",
        "log/maxBackupCount = \"5\"",
        "log/logToStderr = \"true\"",
        "group/noDefault = \"15s\"",
        "--conf-file PATH",
        "/etc/sample_module/sample_module.conf"})
    {
        EXPECT_TRUE(help.contains(QLatin1String(line))) << line << "\n" << help.toStdString();
    }
    EXPECT_EQ(1, help.count("general/name"));
}

TEST(BasicServiceSettings, explicit_settings_file_must_be_readable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    const QString missing = dir.filePath("missing.conf");
    // argv holds bare pointers, so the encoded path needs a named object that outlives the load()
    // call.
    const QByteArray missingArg = missing.toLocal8Bit();
    {
        SampleSettings settings;
        const char* argv[] = {"/bin/sample", "-e", "--conf-file", missingArg.constData()};
        EXPECT_THROW(settings.load(4, argv), std::runtime_error);
    }
    {
        // Here --conf-file is the last argument and has no path; in the next block a key has no
        // value. Both make load() throw, whereas KwSettings::parseArgs() alone skips a dangling
        // key.
        SampleSettings settings;
        const char* argv[] = {"/bin/sample", "--conf-file"};
        EXPECT_THROW(settings.load(2, argv), std::runtime_error);
    }
    {
        SampleSettings settings;
        const char* argv[] = {"/bin/sample", "-general/name"};
        EXPECT_THROW(settings.load(2, argv), std::runtime_error);
    }

    const QString path = writeFile(dir, "[general]\nname=from file\ndataDir=/data\n");
    // The path may also be joined to the option with an equals sign, besides following it as an
    // argument of its own.
    const QByteArray pathArg = ("--conf-file=" + path).toLocal8Bit();
    SampleSettings settings;
    const char* argv[] = {"/bin/sample", pathArg.constData(), "-general/dataDir", "/override"};
    settings.load(4, argv);
    EXPECT_FALSE(settings.isShowHelpRequested());
    // The file sets both keys and the command line only dataDir, so the name comes from the file
    // and the directory from the override.
    EXPECT_EQ("from file", settings.m_name);
    EXPECT_EQ("/override", settings.m_dataDir);
    EXPECT_EQ(path, settings.settingsFilePath());
}

} // namespace vela::utils::test
