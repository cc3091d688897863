// The mediator executable started as root with general/systemUserToRunUnder: what it wrote before
// the switch belongs to the user, sessions store their rows afterwards, and a switch that cannot
// be made ends start-up.

#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/utils/current_process.h"
#include "tests/functional/stored_sessions.h"
#include "tests/functional/stun_test_peers.h"

namespace vela::hpm::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
/** The unprivileged user the tests run the mediator as; created when missing. */
const QString kTestUser = QStringLiteral("vela-mediator-test");

struct Ownership
{
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Ownership ownershipOf(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true, info.st_uid, info.st_gid};
}

/** The real, effective, saved and file-system user ids of a running process. */
QString uidLineOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line: status.readAll().split('\n'))
    {
        if (line.startsWith("Uid:"))
            return QString::fromLatin1(line.mid(4).simplified());
    }
    return QString();
}

/** The mediator executable run as a child; stopped with SIGTERM when still running at the end. */
class MediatorChild
{
public:
    ~MediatorChild()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
            m_process.waitForFinished(20000);
        }
    }

    /**
     * Runs a copy of the executable and its library from `directory` instead of the build tree,
     * for a child that starts as another user: the build tree may lie below a folder that only
     * its owner can enter.
     */
    void runFrom(const QString& directory)
    {
        const QString executable = QDir(directory).filePath(QStringLiteral("connection_mediator"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), executable));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELA_MEDIATOR_LIBRARY),
            QDir(directory).filePath(QStringLiteral(VELA_MEDIATOR_LIBRARY_SONAME))));
        m_executable = executable;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), directory);
        m_process.setProcessEnvironment(environment);
    }

    /** `program` runs the executable (with `prefix` before it) or is the executable itself. */
    void start(const QStringList& args, const QString& program = QString(), const QStringList& prefix = {})
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (program.isEmpty())
            m_process.start(m_executable, args);
        else
            m_process.start(program, prefix + QStringList{m_executable} + args);
        ASSERT_TRUE(m_process.waitForStarted(20000)) << m_process.errorString().toStdString();
    }

    /** The first STUN endpoint, once the mediator has started; null when it ended first. */
    SocketAddress waitForStart()
    {
        const QRegularExpression startLine(
            QStringLiteral("STUN Server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && m_process.state() == QProcess::Running)
        {
            const auto match = startLine.match(QString::fromUtf8(m_output));
            if (match.hasMatch() && m_output.contains("has started"))
                return SocketAddress(match.captured(1));
            m_process.waitForReadyRead(1000);
            m_output += m_process.readAll();
        }
        return SocketAddress();
    }

    /** Waits for the end (sending SIGTERM first when `terminate`); gives the exit code. */
    int finish(bool terminate)
    {
        if (terminate && m_process.state() == QProcess::Running)
            ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        EXPECT_TRUE(m_process.waitForFinished(60000)) << m_output.toStdString();
        m_output += m_process.readAll();
        EXPECT_EQ(QProcess::NormalExit, m_process.exitStatus()) << m_output.toStdString();
        return m_process.exitCode();
    }

    qint64 pid() const { return m_process.processId(); }
    const QByteArray& output() const { return m_output; }

private:
    QString m_executable = QStringLiteral(VELA_MEDIATOR_EXECUTABLE); //< what start() runs
    QProcess m_process;
    QByteArray m_output;
};

class MediatorUserSwitch: public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0)
            return;
        QString errorText;
        if (utils::CurrentProcess::findUser(kTestUser, &errorText))
            return;
        // A system user of its own, with a group of the same name, no home and no login.
        QProcess useradd;
        useradd.setProcessChannelMode(QProcess::MergedChannels);
        useradd.start(QStringLiteral("useradd"), {"--system", "--user-group", "--no-create-home",
            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", kTestUser});
        ASSERT_TRUE(useradd.waitForFinished(60000));
        // A parallel run of the same test may have made it meanwhile (exit code 9: it exists).
        ASSERT_TRUE(useradd.exitCode() == 0 || useradd.exitCode() == 9) << useradd.readAll().toStdString();
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_base.isValid());
        // The user must be able to reach the data directory below the temporary one.
        ASSERT_TRUE(QFile::setPermissions(m_base.path(), QFile::ReadOwner | QFile::WriteOwner
            | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        m_dataDir = m_base.filePath(QStringLiteral("data"));
    }

    QStringList args(const QString& user) const
    {
        return {"-e", "-general/dataDir", m_dataDir, "-general/systemUserToRunUnder", user,
            "-cloud_db/runWithCloud", "false", "-stun/addrToListenList", "127.0.0.1:0",
            "-http/addrToListenList", "127.0.0.1:0", "-log/logLevel", "DEBUG2"};
    }

    QTemporaryDir m_base;
    QString m_dataDir;
};

/** Runs one connect session to completion; true when its result was answered ok (and so stored). */
bool runSession(const SocketAddress& stun, const QByteArray& sessionId)
{
    TcpStunPeer server;
    if (!server.connect(stun) || !server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}))
        return false;
    UdpStunClient client;
    bool acknowledged = false;
    std::thread acknowledger([&]() { acknowledged = server.acknowledgeNextIndication(kDeadline); });

    api::ConnectRequest connect;
    connect.destinationHostName = "srv.sys";
    connect.originatingPeerId = "client";
    connect.connectSessionId = sessionId;
    connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
    const auto connected = client.requestWithRetransmits(stun, connect.toMessage());
    acknowledger.join();
    if (!acknowledged || !connected || resultCodeOf(*connected) != api::ResultCode::ok)
        return false;

    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = api::NatTraversalResultCode::ok;
    const auto answer = client.requestWithRetransmits(stun, result.toMessage());
    return answer && resultCodeOf(*answer) == api::ResultCode::ok;
}

} // namespace

TEST_F(MediatorUserSwitch, runs_as_the_user_with_its_files_given_to_it_and_stores_rows)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root; this test runs as uid " << ::geteuid();
    QString errorText;
    const auto user = utils::CurrentProcess::findUser(kTestUser, &errorText);
    ASSERT_TRUE(user) << errorText.toStdString();

    MediatorChild mediator;
    // Small log files, so that they are rotated after the switch as well.
    mediator.start(args(kTestUser) + QStringList{"-log/maxFileSize", "4K", "-log/maxBackupCount", "3"});
    const SocketAddress stun = mediator.waitForStart();
    ASSERT_FALSE(stun.isNull()) << mediator.output().toStdString();
    EXPECT_EQ(QStringLiteral("%1 %1 %1 %1").arg(user->uid), uidLineOf(mediator.pid()));

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(runSession(stun, QByteArray("switched-") + QByteArray::number(i))) << mediator.output().toStdString();

    // While it runs: every file it writes is the user's, the SQLite write-ahead log included.
    const QString sqlite = m_dataDir + QStringLiteral("/mediator_statistics.sqlite");
    QStringList paths = {m_dataDir, m_dataDir + "/log", sqlite, sqlite + "-wal", sqlite + "-shm"};
    const QStringList logFiles = QDir(m_dataDir + "/log").entryList(QDir::Files);
    EXPECT_TRUE(logFiles.contains("connection_mediator.log")) << logFiles.join(' ').toStdString();
    EXPECT_TRUE(logFiles.contains("connection_mediator.log.1")) << logFiles.join(' ').toStdString();
    for (const QString& file: logFiles)
        paths.append(m_dataDir + "/log/" + file);
    for (const QString& path: paths)
    {
        SCOPED_TRACE(path.toStdString());
        const Ownership owner = ownershipOf(path);
        EXPECT_TRUE(owner.exists);
        EXPECT_EQ(user->uid, owner.uid);
        EXPECT_EQ(user->gid, owner.gid);
    }

    EXPECT_EQ(0, mediator.finish(/*terminate*/ true));
    const QByteArray& output = mediator.output();
    EXPECT_EQ(1, output.count(QStringLiteral("Switched to user %1 (uid %2, gid %3)")
        .arg(kTestUser).arg(user->uid).arg(user->gid).toUtf8())) << output.toStdString();
    for (const char* failure: {"readonly database", "Cannot rotate log file", "Cannot write log file",
        "Cannot open log file", "has stopped on error"})
    {
        EXPECT_FALSE(output.contains(failure)) << failure << "\n" << output.toStdString();
    }

    const std::set<QByteArray> stored = storedSessionIds(sqlite);
    EXPECT_EQ((std::set<QByteArray>{"switched-0", "switched-1", "switched-2"}), stored);
}

TEST_F(MediatorUserSwitch, refuses_a_symbolic_link_inside_the_data_directory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root; this test runs as uid " << ::geteuid();

    // Whoever could write in the data directory might point its log directory elsewhere: that
    // place must not be given to the user.
    const QString elsewhere = m_base.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(m_dataDir));
    ASSERT_TRUE(QFile::link(elsewhere, m_dataDir + "/log"));

    MediatorChild mediator;
    mediator.start(args(kTestUser));
    EXPECT_EQ(1, mediator.finish(/*terminate*/ false));
    EXPECT_EQ(1, mediator.output().count(QStringLiteral("has stopped on error: Cannot run as user %1: %2 is a symbolic "
        "link inside the data directory").arg(kTestUser, m_dataDir + "/log").toUtf8())) << mediator.output().toStdString();
    EXPECT_EQ(0u, ownershipOf(elsewhere).uid);
    EXPECT_EQ(0u, ownershipOf(m_dataDir).uid);
}

TEST_F(MediatorUserSwitch, unknown_user_ends_start_up_with_exit_code_1)
{
    MediatorChild mediator;
    mediator.start(args(QStringLiteral("no-such-user-x9")));
    EXPECT_EQ(1, mediator.finish(/*terminate*/ false));
    EXPECT_EQ(1, mediator.output().count("Orvane Mediator Lib has stopped on error: Cannot run as user no-such-user-x9 "
        "(general/systemUserToRunUnder): no such user")) << mediator.output().toStdString();
    EXPECT_FALSE(mediator.output().contains("is listening on")) << mediator.output().toStdString();
}

TEST_F(MediatorUserSwitch, switch_that_the_system_refuses_ends_start_up_with_exit_code_1)
{
    // An unprivileged process cannot become root. As root, the mediator is started as the test
    // user (by setpriv) to see that.
    MediatorChild mediator;
    if (::geteuid() == 0)
    {
        QString errorText;
        const auto user = utils::CurrentProcess::findUser(kTestUser, &errorText);
        ASSERT_TRUE(user) << errorText.toStdString();
        ASSERT_TRUE(QDir().mkpath(m_dataDir));
        ASSERT_EQ(0, ::chown(QFile::encodeName(m_dataDir).constData(), user->uid, user->gid));
        const QString bin = m_base.filePath(QStringLiteral("bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        mediator.runFrom(bin);
        mediator.start(args(QStringLiteral("root")), QStringLiteral("setpriv"),
            {QStringLiteral("--reuid=%1").arg(user->uid), QStringLiteral("--regid=%1").arg(user->gid),
                QStringLiteral("--init-groups")});
    }
    else
    {
        mediator.start(args(QStringLiteral("root")));
    }
    EXPECT_EQ(1, mediator.finish(/*terminate*/ false));
    EXPECT_EQ(1, mediator.output().count("Orvane Mediator Lib has stopped on error: Cannot run as user root: "
        "only root can switch users")) << mediator.output().toStdString();
    EXPECT_FALSE(mediator.output().contains("has started")) << mediator.output().toStdString();
}

} // namespace vela::hpm::test
