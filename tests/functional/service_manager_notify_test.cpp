// The executable under a service manager: READY=1 once it serves, RELOADING=1 and READY=1 around
// SIGHUP, STOPPING=1 and the drain's STATUS lines at SIGTERM, and no READY=1 when start-up fails.
// The test plays systemd's part: it owns the NOTIFY_SOCKET datagram socket.

#include <chrono>
#include <csignal>
#include <string>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/notify_socket.h"

namespace vela::test {
namespace {

using namespace std::chrono_literals;

// Bounds each wait on its own, not the whole test.
constexpr auto kDeadline = 60s;

// Runs the executable as a child process and holds the socket it reports to. The socket is created
// before the child starts, so even its first message has somewhere to go. Call start() once, then
// signal() while the process runs, and waitForExit() before reading the exit code or status.
class NotifiedMediator
{
public:
    NotifiedMediator():
        m_socket(m_dir.filePath("notify").toStdString())
    {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(m_socket.isValid());
        // setProcessEnvironment() replaces the whole environment, so the test's own is copied
        // first. NOTIFY_SOCKET is set for the child alone.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("NOTIFY_SOCKET", QString::fromStdString(m_socket.path()));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }

    // Matters when a failed assertion leaves the test early: the child is killed and waited for,
    // so it does not outlive the directory and socket it uses.
    ~NotifiedMediator()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(20000);
        }
    }

    void start(const QStringList& args)
    {
        // Port 0 lets the system choose free ports, so runs side by side do not collide. Data and
        // logs go to the temporary directory, and a test's own arguments follow these.
        QStringList all = {
            "-e", "-general/dataDir", m_dir.path(), "-log/logDir", m_dir.filePath("log"),
            "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0",
            "-cloud_db/runWithCloud", "false"};
        all += args;
        m_process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), all);
        ASSERT_TRUE(m_process.waitForStarted(20000));
    }

    NotifySocket& socket() { return m_socket; }
    // Call only while the process is running. QProcess gives 0 as the id otherwise, and kill()
    // with 0 signals the caller's whole process group, the test included.
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }

    bool waitForExit()
    {
        // The state is checked first because waitForFinished() returns false for a process that
        // has already ended, which would look like a timeout.
        const bool finished = m_process.state() == QProcess::NotRunning
            || m_process.waitForFinished(static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
        m_output += m_process.readAll();
        return finished;
    }

    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    // readAll() empties QProcess's buffer, so each piece is added to m_output and repeated calls
    // still return the full text.
    std::string output() { m_output += m_process.readAll(); return m_output.toStdString(); }

private:
    // The order of these members matters: the socket's path lies inside m_dir, so the directory
    // must be made first. Destruction runs in reverse, with the directory removed last.
    QTemporaryDir m_dir;
    NotifySocket m_socket;
    QProcess m_process;
    QByteArray m_output;
};

TEST(MediatorServiceManager, ready_after_start_reload_on_sighup_stopping_on_sigterm)
{
    NotifiedMediator mediator;
    mediator.start({});

    std::string before;
    const auto ready = mediator.socket().waitFor("READY=1", kDeadline, &before);
    ASSERT_TRUE(ready) << mediator.output();
    EXPECT_EQ("READY=1\nSTATUS=Orvane Mediator Lib has started", *ready);
    EXPECT_EQ("", before) << "nothing comes before readiness";

    mediator.signal(SIGHUP);
    // From here on receive() takes the very next message, so an extra or misplaced one fails the
    // test.
    const auto reloading = mediator.socket().receive(kDeadline);
    ASSERT_TRUE(reloading) << mediator.output();
    EXPECT_EQ("RELOADING=1\nSTATUS=SIGHUP: reading the settings again", *reloading);
    const auto reloaded = mediator.socket().receive(kDeadline);
    ASSERT_TRUE(reloaded) << mediator.output();
    // rfind() with position 0 can match only at the start, which makes this a prefix check; the
    // rest of the text is only searched for "reopened".
    EXPECT_EQ(0u, reloaded->rfind("READY=1\nSTATUS=SIGHUP: ", 0)) << *reloaded;
    EXPECT_NE(std::string::npos, reloaded->find("reopened")) << *reloaded;

    mediator.signal(SIGTERM);
    const auto stopping = mediator.socket().receive(kDeadline);
    ASSERT_TRUE(stopping) << mediator.output();
    EXPECT_EQ("STOPPING=1\nSTATUS=Orvane Mediator Lib received a termination signal; stopping", *stopping);
    const auto draining = mediator.socket().receive(kDeadline);
    ASSERT_TRUE(draining) << mediator.output();
    // The drain is announced even with nothing to wait for, so both of its STATUS lines are
    // expected with 0 sessions.
    EXPECT_EQ("STATUS=Draining: waiting for 0 running connect session(s), at most 30000 ms", *draining);
    const auto drained = mediator.socket().receive(kDeadline);
    ASSERT_TRUE(drained) << mediator.output();
    EXPECT_EQ("STATUS=Drained: no connect session is running", *drained);

    ASSERT_TRUE(mediator.waitForExit());
    EXPECT_EQ(QProcess::NormalExit, mediator.exitStatus());
    EXPECT_EQ(0, mediator.exitCode()) << mediator.output();
    // Everything was sent before the process ended.
    EXPECT_FALSE(mediator.socket().receive(0ms));
}

TEST(MediatorServiceManager, a_failed_start_sends_its_reason_and_never_ready)
{
    NotifiedMediator mediator;
    // A user that does not exist makes start-up fail in a known way, before the mediator can
    // serve.
    mediator.start({"-general/systemUserToRunUnder", "no-such-user-for-notify-test"});
    ASSERT_TRUE(mediator.waitForExit());
    EXPECT_EQ(1, mediator.exitCode()) << mediator.output();

    // The process has ended: what it sent is in the socket's queue.
    std::string all;
    while (const auto message = mediator.socket().receive(0ms))
        all += *message + "\n";
    EXPECT_EQ(std::string::npos, all.find("READY=1")) << all;
    // Finding the reason also proves that messages did arrive, so the missing READY=1 above is not
    // just a silent socket.
    EXPECT_NE(std::string::npos, all.find("STATUS=Orvane Mediator Lib has stopped on error: Cannot run as user "
        "no-such-user-for-notify-test")) << all;
}

} // namespace
} // namespace vela::test
