/*
 * Runs a small Service subclass inside the test process and checks its exit code, its start report
 * and its log. exec() loads the settings made by createSettings() and only then calls
 * serviceMain(), which throws, returns a code or runs the main loop, depending on test/behaviour.
 * pleaseStop() ends that loop from another thread, or in advance if called before exec().
 * ServiceTest supplies arguments that point the data directory at a temporary one, so log files
 * land there.
 */
#include "platform/utils/service.h"

#include <future>
#include <stdexcept>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/utils/basic_service_settings.h"
#include "tests/support/log_capture.h"

namespace vela::utils::test {

namespace {

// An upper bound for a hung service; a wait returns as soon as its future is ready, so passing
// runs are not slowed down.
constexpr auto kDeadline = std::chrono::seconds(20);

class TestServiceSettings: public BasicServiceSettings
{
public:
    TestServiceSettings(): BasicServiceSettings("Org", "Test Service", "test_service") {}

    QString dataDir() const override { return m_dataDir; }
    log::Settings logging() const override { return m_logging; }

    QString m_dataDir;
    QString m_behaviour;
    log::Settings m_logging;

protected:
    void loadSettings() override
    {
        m_dataDir = value("general/dataDir", "").toString();
        m_behaviour = value("test/behaviour", "run").toString();
        m_logging.load(settings(), "log");
    }
};

enum class Behaviour { run, throwStd, throwOther, returnAtOnce };

class TestService: public Service
{
public:
    // Delegates so that the argument array exists before the base class is constructed from it.
    // The count comes from args and leaves out the closing null pointer.
    TestService(std::vector<std::string> args): TestService(toArgv(args), args.size()) {}

    // Atomic because exec(), and with it serviceMain(), may run on another thread than the test.
    std::atomic<int> serviceMainCalls{0};

protected:
    std::unique_ptr<AbstractServiceSettings> createSettings() override
    {
        return std::make_unique<TestServiceSettings>();
    }

    int serviceMain(const AbstractServiceSettings& abstractSettings) override
    {
        ++serviceMainCalls;
        // The cast holds because createSettings() above makes exactly this type.
        const auto& settings = static_cast<const TestServiceSettings&>(abstractSettings);
        if (settings.m_behaviour == "throw")
            throw std::runtime_error("Error binding to specified STUN address");
        // An int does not derive from std::exception, so this takes the path for unknown
        // exceptions.
        if (settings.m_behaviour == "throwOther")
            throw 42;
        if (settings.m_behaviour == "return")
            return 7;
        // Reached with "run" and with any other text not tested for above; returns once a stop has
        // been requested.
        const int result = runMainLoop();
        VELA_ALWAYS(this, "%1 is stopped", serviceName());
        return result;
    }

private:
    struct Argv
    {
        std::vector<std::string> strings;
        std::vector<char*> pointers;
    };

    // The base is initialized before m_argv, so argv still owns the array when its pointers are
    // read; the move comes afterwards.
    TestService(std::shared_ptr<Argv> argv, std::size_t count):
        Service(static_cast<int>(count), argv->pointers.data(), "Test Service"),
        m_argv(std::move(argv))
    {
    }

    // All strings are in place before their addresses are taken, since growing the vector later
    // could move them. Sharing one Argv object keeps those addresses valid while it is handed from
    // constructor to member.
    static std::shared_ptr<Argv> toArgv(const std::vector<std::string>& args)
    {
        auto argv = std::make_shared<Argv>();
        argv->strings = args;
        for (auto& arg: argv->strings)
            argv->pointers.push_back(arg.data());
        // argv ends with a null pointer, as it does for main().
        argv->pointers.push_back(nullptr);
        return argv;
    }

    /** Keeps the argument texts alive (the base copies them anyway). */
    std::shared_ptr<Argv> m_argv;
};

class ServiceTest: public ::testing::Test
{
protected:
    // A fatal failure in SetUp() keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // The fixed arguments come first and the case's own follow, so a case can end in a key without
    // a value.
    std::vector<std::string> args(std::vector<std::string> extra = {})
    {
        std::vector<std::string> result = {
            "/path/to/bin", "-e", "-general/dataDir", m_dir.path().toStdString(), "-log/logToStderr", "false"};
        result.insert(result.end(), extra.begin(), extra.end());
        return result;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(ServiceTest, runs_until_stop_requested_and_reports_start)
{
    vela::test::LogCapture log(log::Level::info);
    TestService service(args());
    std::promise<bool> started;
    // Set before exec() starts so that the report cannot be missed. The promise accepts one value
    // only; a second report would throw.
    service.setOnStartedEventHandler([&](bool result) { started.set_value(result); });

    auto result = std::async(std::launch::async, [&]() { return service.exec(); });
    auto startedFuture = started.get_future();
    // Waiting for the report first makes sure that the stop below meets a running service, unlike
    // in the next test.
    ASSERT_EQ(std::future_status::ready, startedFuture.wait_for(kDeadline));
    EXPECT_TRUE(startedFuture.get());

    service.pleaseStop();
    ASSERT_EQ(std::future_status::ready, result.wait_for(kDeadline));
    EXPECT_EQ(0, result.get());
    EXPECT_TRUE(log.contains("Test Service is stopped"));

    // The log file went to the data directory's log folder, and logging was restored afterwards.
    QFile file(m_dir.filePath("log/test_service.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("Test Service is starting"));
    EXPECT_TRUE(text.contains("Test Service is stopped"));
    // The service ran with log/logToStderr set to false, so true here means that exec() put the
    // earlier setting back.
    EXPECT_TRUE(log::isToStderr());
}

TEST_F(ServiceTest, stop_requested_before_exec_ends_the_main_loop_at_once)
{
    TestService service(args());
    // The request must be remembered: if exec() cleared it, the main loop would never end.
    service.pleaseStop();
    EXPECT_EQ(0, service.exec());
}

TEST_F(ServiceTest, exit_codes)
{
    struct Case
    {
        std::vector<std::string> extraArgs;
        int expectedCode;
        bool expectedStarted;
        int expectedServiceMainCalls;
        const char* expectedLine; //< exactly one log line contains it
    };
    // None of these cases reaches the main loop, so each reports a start result of false, even the
    // one that returns 7 normally. --version is answered without the named file, which is why the
    // same missing path gives 0 there and the settings failure code in the next case.
    const Case cases[] = {
        {{"-test/behaviour", "throw"}, Service::kStartupFailureExitCode, false, 1,
            "Test Service has stopped on error: Error binding to specified STUN address"},
        {{"-test/behaviour", "throwOther"}, Service::kStartupFailureExitCode, false, 1,
            "Test Service has stopped on error: unknown exception"},
        {{"-test/behaviour", "return"}, 7, false, 1, "Test Service is starting"},
        {{"--help"}, 0, false, 0, nullptr},
        {{"--version", "--conf-file", "/nonexistent/dir/test.conf"}, 0, false, 0, nullptr},
        {{"--conf-file", "/nonexistent/dir/test.conf"}, Service::kSettingsFailureExitCode, false, 0,
            "cannot load settings: Settings file /nonexistent/dir/test.conf does not exist"},
        {{"-test/behaviour"}, Service::kSettingsFailureExitCode, false, 0,
            "Command-line key -test/behaviour has no value"},
    };
    for (const auto& c: cases)
    {
        vela::test::LogCapture log(log::Level::info);
        TestService service(args(c.extraArgs));
        int startedCalls = 0;
        // Starts as true because every case expects false: the value can only be right if the
        // handler was called.
        bool started = true;
        service.setOnStartedEventHandler([&](bool result) { ++startedCalls; started = result; });

        EXPECT_EQ(c.expectedCode, service.exec()) << c.extraArgs[0];
        EXPECT_EQ(1, startedCalls);
        EXPECT_EQ(c.expectedStarted, started);
        EXPECT_EQ(c.expectedServiceMainCalls, service.serviceMainCalls.load());
        // Help and version have no expected log line, so there is nothing to count for them.
        if (c.expectedLine)
        {
            EXPECT_EQ(1, log.count(c.expectedLine)) << c.expectedLine;
        }
    }
}

} // namespace vela::utils::test
