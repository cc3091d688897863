#include "src/process/mediator_process_public.h"

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include "platform/utils/timer_manager.h"
#include "src/process/libconnection_mediator_app_info.h"
#include "src/process/mediator_service.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

/** A command line whose texts live as long as the object. */
class CommandLine
{
public:
    explicit CommandLine(std::vector<std::string> args): m_args(std::move(args))
    {
        // The pointers lead into the strings of m_args, which must not change from here on. Do not
        // copy the object either: the copy's m_argv would still point into the source's strings.
        for (auto& arg: m_args)
            m_argv.push_back(arg.data());
        // By convention argv ends with a null pointer. argc() counts m_args and so leaves it out.
        m_argv.push_back(nullptr);
    }

    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

class MediatorProcessTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Qt takes the first thread that uses it for its main thread. Let that be the test's
        // thread, not the one that runs exec(), whose thread data would never be released.
        QThread::currentThread();
        ASSERT_TRUE(m_dataDir.isValid());
    }

    CommandLine commandLine()
    {
        // The first text stands in the place of the program's path. Port 0 lets the system choose
        // free ports, so runs do not collide.
        return CommandLine({"/path/to/bin", "-e", "-general/dataDir", m_dataDir.path().toStdString(),
            "-cloud_db/runWithCloud", "false", "-stun/addrToListenList", "127.0.0.1:0",
            "-http/addrToListenList", "127.0.0.1:0", "-log/logLevel", "DEBUG2"});
    }

    /**
     * Runs the process on a thread until it has started, calls `whileRunning` from the started
     * handler's thread, stops it and returns exec()'s result.
     */
    int runAndStop(std::function<void()> whileRunning = nullptr)
    {
        // Declared before the process and so destroyed after it, which keeps the argument texts
        // valid for as long as the process exists.
        auto args = commandLine();
        MediatorProcessPublic process(args.argc(), args.argv());
        EXPECT_NE(nullptr, process.impl());
        std::promise<bool> started;
        process.setOnStartedEventHandler(
            [&](bool result)
            {
                // Comes before the promise is set, so the test cannot go on to stop the process
                // while the callback still runs, and what the callback wrote can be read
                // afterwards.
                if (result && whileRunning)
                    whileRunning();
                started.set_value(result);
            });

        // exec() returns only when the process ends, hence the thread. The future was made by
        // std::async, so its destructor waits for exec() to return, and it is destroyed before the
        // process.
        auto result = std::async(std::launch::async, [&]() { return process.exec(); });
        auto startedFuture = started.get_future();
        EXPECT_EQ(std::future_status::ready, startedFuture.wait_for(kDeadline));
        EXPECT_TRUE(startedFuture.get());
        process.pleaseStop();
        EXPECT_EQ(std::future_status::ready, result.wait_for(kDeadline));
        return result.get();
    }

    QTemporaryDir m_dataDir;
};

} // namespace

TEST(KwLibConnectionMediatorAppInfo, names)
{
    EXPECT_EQ("Orvane Mediator Lib", KwLibConnectionMediatorAppInfo::applicationName());
    EXPECT_EQ("Orvane Mediator Lib", KwLibConnectionMediatorAppInfo::applicationDisplayName());
}

TEST_F(MediatorProcessTest, stops_on_request_after_logging_the_stop_line)
{
    vela::test::LogCapture log;
    utils::AbstractTimerManager* timerManagerWhileRunning = nullptr;
    const int result = runAndStop(
        [&]() { timerManagerWhileRunning = utils::TimerManager::instance(); });

    EXPECT_EQ(0, result);
    EXPECT_EQ(1, log.count("ALWAYS  vela::hpm::MediatorProcess(0x"));
    EXPECT_EQ(1, log.count("Orvane Mediator Lib is stopped"));
    // The process registered its own timer manager and cleared the registration at the end.
    EXPECT_NE(nullptr, timerManagerWhileRunning);
    // A registration left behind would point to a destroyed object and make the next test's
    // setInstanceIfNone() fail.
    EXPECT_EQ(nullptr, utils::TimerManager::instance());
}

TEST_F(MediatorProcessTest, leaves_an_existing_timer_manager_singleton_alone)
{
    utils::StandaloneTimerManager own;
    // Succeeds only if nothing is registered, so it also shows that earlier tests have cleaned up.
    ASSERT_TRUE(utils::TimerManager::setInstanceIfNone(&own));

    utils::AbstractTimerManager* timerManagerWhileRunning = nullptr;
    EXPECT_EQ(0, runAndStop([&]() { timerManagerWhileRunning = utils::TimerManager::instance(); }));
    EXPECT_EQ(&own, timerManagerWhileRunning);
    EXPECT_EQ(&own, utils::TimerManager::instance());
    // The process left the registration in place, so the test has to remove it before `own` is
    // destroyed.
    utils::TimerManager::clearInstanceIf(&own);
}

/** The stacks of every thread of a process that does not end, for the failure message (gdb). */
std::string threadStacksOf(qint64 pid)
{
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"), {"-p", QString::number(pid), "-batch", "-nx",
        "-ex", "thread apply all bt 30"});
    if (!gdb.waitForFinished(60000))
    {
        gdb.kill();
        gdb.waitForFinished(10000);
        return "gdb did not finish";
    }
    return "stacks of the process that did not end:\n" + gdb.readAll().toStdString();
}

/**
 * Reads the output of a started mediator until it has started, sends SIGTERM and waits for its
 * end; `output` gets everything it wrote.
 */
void waitForStartThenTerminate(QProcess* process, QByteArray* output)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!output->contains("Orvane Mediator Lib has started"))
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << output->toStdString();
        ASSERT_EQ(QProcess::Running, process->state()) << output->toStdString();
        process->waitForReadyRead(1000);
        *output += process->readAll();
    }
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    const bool finished = process->waitForFinished(20000);
    *output += process->readAll();
    ASSERT_TRUE(finished) << output->toStdString() << "\n" << threadStacksOf(process->processId());
}

TEST_F(MediatorProcessTest, executable_stops_cleanly_on_sigterm)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
        "-e", "-general/dataDir", m_dataDir.path(), "-log/logDir", "-", "-cloud_db/runWithCloud", "false",
        "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"});
    ASSERT_TRUE(process.waitForStarted(20000)) << process.errorString().toStdString();

    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(waitForStartThenTerminate(&process, &output));
    EXPECT_EQ(QProcess::NormalExit, process.exitStatus());
    EXPECT_EQ(0, process.exitCode()) << output.toStdString();
    EXPECT_TRUE(output.contains("Orvane Mediator Lib is stopped")) << output.toStdString();
}

namespace {

struct ExecutableResult
{
    int exitCode = -1;
    QByteArray output; //< stdout and stderr
};

/** Runs the executable with `args` until it ends by itself. */
ExecutableResult runExecutable(const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), args);
    ExecutableResult result;
    EXPECT_TRUE(process.waitForFinished(60000)) << process.errorString().toStdString();
    result.output = process.readAll();
    EXPECT_EQ(QProcess::NormalExit, process.exitStatus()) << result.output.toStdString();
    result.exitCode = process.exitCode();
    return result;
}

} // namespace

TEST_F(MediatorProcessTest, executable_refuses_malformed_endpoints_and_periods_with_exit_code_2)
{
    struct Case
    {
        QStringList args;
        QByteArray fileText; //< given with --conf-file unless empty
        const char* expectedLine;
    };
    const Case cases[] = {
        {{"-stun/addrToListenList", "127.0.0.1:99999"}, {},
            "Invalid stun/addrToListenList \"127.0.0.1:99999\": port 99999 is out of range (0-65535)"},
        {{"-stun/addrToListenList", "127.0.0.1:abc"}, {},
            "Invalid stun/addrToListenList \"127.0.0.1:abc\": port \"abc\" is not a number"},
        {{"-stun/addrToListenList", "127.0.0.1"}, {}, "Invalid stun/addrToListenList \"127.0.0.1\": no port"},
        {{"-http/addrToListenList", "127.0.0.1:99999"}, {}, "Invalid http/addrToListenList \"127.0.0.1:99999\""},
        {{"-http/addrToListenList", "no-such-host:3355"}, {},
            "Invalid http/addrToListenList \"no-such-host:3355\": host \"no-such-host\" is not an IP address"},
        {{"-cloud_db/endpoint", "10.0.0.5:65536"}, {}, "Invalid cloud_db/endpoint \"10.0.0.5:65536\""},
        {{"-cloud_db/updateIntervalSec", "ten"}, {}, "Invalid cloud_db/updateIntervalSec \"ten\""},
        {{"-cloud_db/updateIntervalSec", "0"}, {}, "Invalid cloud_db/updateIntervalSec \"0\""},
        {{"-cloud_db/updateIntervalSec", "500ms"}, {}, "Invalid cloud_db/updateIntervalSec \"500ms\""},
        {{}, "[stun]\naddrToListenList = 127.0.0.1:0,127.0.0.1\n",
            "Invalid stun/addrToListenList \"127.0.0.1:0,127.0.0.1\": endpoint \"127.0.0.1\": no port"},
        {{}, "[cloud_db]\nupdateIntervalSec = 0.5\n", "Invalid cloud_db/updateIntervalSec \"0.5\": not a duration"},
        {{"-stun/alternateAddress", "mediator2.example.com:3346"}, {},
            "Invalid stun/alternateAddress \"mediator2.example.com:3346\": host \"mediator2.example.com\" is not one IPv4 address"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.expectedLine);
        QStringList args = {"-e", "-general/dataDir", m_dataDir.path(), "-log/logDir", "-",
            "-cloud_db/runWithCloud", "false", "-stun/addrToListenList", "127.0.0.1:0",
            "-http/addrToListenList", "127.0.0.1:0"};
        if (!c.fileText.isEmpty())
        {
            // A command-line pair would win over the file.
            args = QStringList{"-e", "-general/dataDir", m_dataDir.path(), "-log/logDir", "-"};
            QFile file(m_dataDir.filePath("refused.conf"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.fileText);
            file.close();
            args << "--conf-file" << file.fileName();
        }
        args += c.args;
        const ExecutableResult result = runExecutable(args);
        EXPECT_EQ(2, result.exitCode) << result.output.toStdString();
        EXPECT_EQ(1, result.output.count(c.expectedLine)) << result.output.toStdString();
        EXPECT_EQ(1, result.output.count("Orvane Mediator Lib: cannot load settings: ")) << result.output.toStdString();
        EXPECT_FALSE(result.output.contains("has started")) << result.output.toStdString();
    }
}

TEST_F(MediatorProcessTest, executable_prints_its_version)
{
    // Nothing but the version is read: a refused value or a missing file does not matter then.
    for (const QStringList& args: {
        QStringList{"--version"},
        QStringList{"--version", "-stun/addrToListenList", "127.0.0.1:99999", "--conf-file", "/nonexistent/x.conf"}})
    {
        SCOPED_TRACE(args.join(' ').toStdString());
        const ExecutableResult result = runExecutable(args);
        EXPECT_EQ(0, result.exitCode) << result.output.toStdString();
        const QString text = QString::fromUtf8(result.output);
        EXPECT_TRUE(text.startsWith("Orvane Mediator Lib (connection_mediator)\n")) << text.toStdString();
        EXPECT_TRUE(QRegularExpression("\nversion: \\d+\\.\\d+\\.\\d+\n").match(text).hasMatch()) << text.toStdString();
        EXPECT_TRUE(QRegularExpression("\ncommit: ([0-9a-f]{40}|unknown)\n").match(text).hasMatch()) << text.toStdString();
        EXPECT_TRUE(QRegularExpression("\nbuild type: \\S.*\n").match(text).hasMatch()) << text.toStdString();
        EXPECT_FALSE(text.contains("has started")) << text.toStdString();
    }
}

TEST_F(MediatorProcessTest, executable_help_lists_the_options)
{
    const ExecutableResult result = runExecutable({"--help", "-cloud_db/updateIntervalSec", "0"});
    EXPECT_EQ(0, result.exitCode) << result.output.toStdString();
    for (const char* option: {"-e ", "--conf-file PATH", "-group/key value", "--help, -h", "--version",
        "stun/addrToListenList = \"0.0.0.0:3345\""})
    {
        EXPECT_TRUE(result.output.contains(option)) << option << "\n" << result.output.toStdString();
    }
}

TEST_F(MediatorProcessTest, executable_names_unknown_keys_and_starts)
{
    QFile file(m_dataDir.filePath("typos.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[stun]\naddrToListenLst = 127.0.0.1:3345\n[logg]\nlogLevel = debug\n");
    file.close();

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
        "-e", "--conf-file", file.fileName(), "-general/dataDir", m_dataDir.path(), "-log/logDir", "-",
        "-cloud_db/runWithCloud", "false", "-stun/addrToListenList", "127.0.0.1:0",
        "-http/addrToListenList", "127.0.0.1:0", "--versoin"});
    ASSERT_TRUE(process.waitForStarted(20000)) << process.errorString().toStdString();
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(waitForStartThenTerminate(&process, &output));
    EXPECT_EQ(0, process.exitCode()) << output.toStdString();

    const QString path = file.fileName();
    for (const QString& line: {
        QStringLiteral("WARNING main Unknown settings key stun/addrToListenLst in settings file %1 is ignored; "
            "did you mean stun/addrToListenList?").arg(path),
        QStringLiteral("WARNING main Unknown settings group [logg] in settings file %1 (key logg/logLevel) is ignored; "
            "did you mean log/logLevel?").arg(path),
        QStringLiteral("WARNING main Ignoring unknown command-line argument --versoin; did you mean --version?")})
    {
        EXPECT_EQ(1, output.count(line.toUtf8())) << line.toStdString() << "\n" << output.toStdString();
    }
}

TEST_F(MediatorProcessTest, executable_rejects_a_missing_settings_file)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
        "-e", "--conf-file", m_dataDir.filePath("missing.conf")});
    ASSERT_TRUE(process.waitForFinished(20000));
    const QByteArray output = process.readAll();
    EXPECT_EQ(2, process.exitCode()) << output.toStdString();
    // Exactly one, so the error must not be reported twice, for example to both output channels,
    // which are merged here.
    EXPECT_EQ(1, output.count("missing.conf does not exist")) << output.toStdString();
}

} // namespace vela::hpm::test
