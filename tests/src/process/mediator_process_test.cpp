/*
 * Runs the mediator in two ways, inside the test process through its public class and as a
 * separate executable, and checks how it starts, stops and reports errors. Inside the process,
 * exec() blocks a thread of its own while the test waits for the started handler and then asks for
 * the stop. The executable is stopped by a signal and judged by its output and exit code. The
 * global timer manager is shared by all tests that run in the process, so each has to leave it
 * unregistered.
 */
#include "src/process/mediator_process_public.h"

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <QtCore/QProcess>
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

TEST_F(MediatorProcessTest, executable_stops_cleanly_on_sigterm)
{
    QProcess process;
    // Puts standard output and standard error into one stream, so readAll() finds a line whichever
    // of the two it was written to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
        "-e", "-general/dataDir", m_dataDir.path(), "-log/logDir", "-", "-cloud_db/runWithCloud", "false",
        "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"});
    ASSERT_TRUE(process.waitForStarted(20000)) << process.errorString().toStdString();

    QByteArray output;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!output.contains("Orvane Mediator Lib has started"))
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << output.toStdString();
        // Without this check a process that failed at startup would be noticed only when the
        // deadline passes.
        ASSERT_EQ(QProcess::Running, process.state()) << output.toStdString();
        process.waitForReadyRead(1000);
        // The output is collected over the rounds because the awaited line may arrive in pieces.
        output += process.readAll();
    }

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(20000)) << output.toStdString();
    output += process.readAll();
    // Tells a process that handled SIGTERM and returned from one that the signal killed, which Qt
    // reports as CrashExit.
    EXPECT_EQ(QProcess::NormalExit, process.exitStatus());
    EXPECT_EQ(0, process.exitCode()) << output.toStdString();
    EXPECT_TRUE(output.contains("Orvane Mediator Lib is stopped")) << output.toStdString();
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
