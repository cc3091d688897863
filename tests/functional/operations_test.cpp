// The mediator executable as an operator runs it: what it logs at the default level, SIGHUP
// (logrotate, log levels, the system list) and SIGTERM (drain: running sessions end, every result
// is stored, exit code 0). Real process, real sockets on loopback, real SQLite and log files.

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/get_connection_state_request.h"
#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "tests/functional/stun_test_peers.h"

namespace vela::hpm::test {
namespace {

using namespace std::chrono_literals;

// Upper bound for the waits that name no time-out of their own. A wait returns as soon as its
// condition holds, so the length costs time in failing runs alone. It also has to exceed the 30000
// ms drain limit that the SIGTERM test sees in the mediator's output.
constexpr auto kDeadline = std::chrono::seconds(60);

// The first test asserts that this text is absent from the log, so it must be a string that could
// not turn up there for another reason.
const QByteArray kSystemKey = "operations-sys-key-4c1d";
const QByteArray kSecondSystemKey = "operations-sys2-key-9e07";

/** Writes `text` to `path` at once (a new file replaces the old one in one rename). */
void writeFile(const QString& path, const QByteArray& text)
{
    // The temporary name is in the same directory as the target, hence on the same file system,
    // which rename() needs to replace the target in one step. A reader sees the old content or the
    // new, not a half-written file.
    QFile file(path + QStringLiteral(".new"));
    // The ASSERT macros return from the enclosing function, so they compile only where it returns
    // void. A failure here ends writeFile() and marks the test failed, while the caller continues.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(text.size(), file.write(text));
    // Closing flushes Qt's buffer. Renaming first could expose a file whose last bytes are not
    // written yet.
    file.close();
    ASSERT_EQ(0, ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()));
}

QByteArray systemsJson(const std::vector<std::pair<QByteArray, QByteArray>>& systems)
{
    QByteArray json = "{\"systems\":[";
    for (std::size_t i = 0; i < systems.size(); ++i)
    {
        // The comma goes before an element from the second one on: two systems give {...},{...}
        // with no trailing comma, which JSON forbids.
        if (i > 0)
            json += ",";
        json += "{\"id\":\"" + systems[i].first + "\",\"authKey\":\"" + systems[i].second
            + "\",\"mediatorEnabled\":true}";
    }
    return json + "]}";
}

// A file that is missing or cannot be opened reads as empty, so the polling callers treat "not
// there yet" and "text not written yet" alike.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/**
 * Waits until the file at `path` holds `text`, woken by inotify on its directory (the file may not
 * exist yet); false when `timeout` passes first.
 */
bool waitForFileContaining(const QString& path, const QByteArray& text, std::chrono::milliseconds timeout = kDeadline)
{
    // Non-blocking mode is what lets the read loop below end: once the queue is empty, read()
    // fails instead of waiting for the next event.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    // The watch is on the directory because a watch needs an existing object, and because a file
    // that is renamed away and created again under the same name must still be noticed.
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    ::inotify_add_watch(fd, dir.constData(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    for (;;)
    {
        // The watch is already in place when the file is first read. Text written between this
        // read and poll() leaves an event queued, so poll() returns at once and the text is not
        // missed.
        if (readFile(path).contains(text))
        {
            found = true;
            break;
        }
        // The remaining time is computed anew in each pass, since events from other files in the
        // directory also wake the loop. With 60 s in total and a wake-up after 10 s, the next
        // poll() gets about 50 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Tested after the read, so the file is looked at once more when the time has run out, and
        // at least once even with a zero time-out.
        if (left <= 0ms)
            break;
        struct pollfd pollFd{fd, POLLIN, 0};
        if (::poll(&pollFd, 1, static_cast<int>(left.count())) > 0)
        {
            char events[4096];
            // The events themselves don't matter, as the file is read again anyway. They must be
            // consumed, or the next poll() would return immediately and the loop would spin.
            while (::read(fd, events, sizeof(events)) > 0)
            {
            }
        }
    }
    ::close(fd);
    return found;
}

/** The line of `text` that contains `part`; empty when none does. */
QString lineWith(const QByteArray& text, const QString& part)
{
    // The first matching line wins. When nothing matches, the empty result makes a following
    // contains(" INFO ") check fail, so a missing line is reported as well as a wrong level.
    for (const QByteArray& line: text.split('\n'))
    {
        if (QString::fromUtf8(line).contains(part))
            return QString::fromUtf8(line);
    }
    return QString();
}

/** Every session id in the statistics file, read with the sqlite3 tool. */
std::set<QByteArray> storedSessionIds(const QString& file)
{
    // Needs the sqlite3 command line tool on the PATH. Reading from a separate process checks what
    // is really in the file, not what the mediator holds in memory.
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {file, QStringLiteral("SELECT session_id FROM connect_session_statistics")});
    EXPECT_TRUE(sqlite.waitForFinished(60000));
    EXPECT_EQ(0, sqlite.exitCode()) << sqlite.readAllStandardError().toStdString();
    // A set makes the comparison independent of row order. It also merges repeated ids, so it
    // shows which sessions were stored, not how many rows each one has.
    std::set<QByteArray> ids;
    for (const QByteArray& line: sqlite.readAllStandardOutput().split('\n'))
    {
        // The output ends with a newline, so split() yields an empty last piece that is not an id.
        if (!line.isEmpty())
            ids.insert(line);
    }
    return ids;
}

// Takes the message by value, so the caller's request stays unsigned and a temporary can be passed
// directly.
vela::stun::Message signedRequest(
    vela::stun::Message message, const QByteArray& systemId, const QByteArray& serverId, const QByteArray& key)
{
    message.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
    message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    // Must come last: STUN message integrity is a keyed hash over what precedes it in the message,
    // so attributes added later would not be covered by it. The system id serves as the user name
    // here.
    message.insertIntegrity(systemId, key);
    return message;
}

// The target is written as server.system, for example "srv.sys" for server srv of system sys. The
// session id is chosen by the test, so it can be found again in log lines and in the statistics
// file.
api::ConnectRequest connectRequest(const QByteArray& target, const QByteArray& sessionId)
{
    api::ConnectRequest connect;
    connect.destinationHostName = target;
    connect.originatingPeerId = "client";
    connect.connectSessionId = sessionId;
    connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
    return connect;
}

// The session id ties this report to an earlier connect request, so it has to be the same text.
// The result is fixed to ok, which the log shows as "result ok reported by the client".
vela::stun::Message resultRequest(const QByteArray& sessionId)
{
    api::ConnectionResultRequest result;
    result.connectSessionId = sessionId;
    result.resultCode = api::NatTraversalResultCode::ok;
    return result.toMessage();
}

/** The connection_mediator executable with its own data and log folders. */
class MediatorExecutable
{
public:
    // EXPECT is used because a constructor cannot contain ASSERT. Merging the channels puts stdout
    // and stderr into one stream, so waitForOutput() has a single buffer to search.
    MediatorExecutable()
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir().mkpath(logDir());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }

    // A failed ASSERT leaves a test before it has sent SIGTERM, so the process may still be
    // running here. It is killed and waited for before the members, including its data folder, go
    // away.
    ~MediatorExecutable()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(20000);
        }
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString logDir() const { return m_dir.filePath(QStringLiteral("log")); }
    QString logFile() const { return logDir() + QStringLiteral("/connection_mediator.log"); }
    QString statisticsFile() const { return m_dir.filePath(QStringLiteral("mediator_statistics.sqlite")); }

    /** Starts it with `args` after the common ones and waits until it has started. */
    bool start(const QStringList& args)
    {
        // Port 0 lets the system pick free ports, so several mediators can run side by side. The
        // actual STUN port is then learned from the output.
        QStringList all = {
            "-e", "-general/dataDir", m_dir.path(), "-log/logDir", logDir(),
            "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"};
        all += args;
        m_process.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), all);
        if (!m_process.waitForStarted(20000))
            return false;
        // "has started" is the point from which the tests may connect. The listening line is
        // looked up once afterwards, with no further wait, so the mediator must print it before
        // this text.
        if (!waitForOutput("has started"))
            return false;
        const QRegularExpression startLine(
            QStringLiteral("STUN Server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
        const auto match = startLine.match(QString::fromUtf8(m_output));
        if (!match.hasMatch())
            return false;
        m_stunEndpoint = SocketAddress(match.captured(1));
        return true;
    }

    SocketAddress stun() const { return m_stunEndpoint; }
    qint64 pid() const { return m_process.processId(); }
    // Call it only while the process runs. QProcess reports process id 0 otherwise, and kill()
    // with 0 addresses the caller's own process group.
    void signal(int signalNumber) { ::kill(static_cast<pid_t>(m_process.processId()), signalNumber); }

    /** Waits until its output (stdout and stderr) holds `text`. */
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = kDeadline)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // Reading comes before the checks below, so output left behind by a process that has
            // just ended is still searched. The text is appended to what was read earlier, so a
            // match may also lie in older output.
            m_output += m_process.readAll();
            if (QString::fromUtf8(m_output).contains(text))
                return true;
            if (std::chrono::steady_clock::now() >= deadline || m_process.state() != QProcess::Running)
                return false;
            // There is no Qt event loop in these tests; this call is what makes QProcess collect
            // new output and notice the end of the process. The one-second slices let the deadline
            // be checked even when nothing is printed.
            m_process.waitForReadyRead(1000);
        }
    }

    /** Waits for the process to end. */
    bool waitForExit(std::chrono::milliseconds timeout = kDeadline)
    {
        // The state is checked first because waitForFinished() returns false for a process that
        // has already ended, which would look like a time-out.
        const bool finished = m_process.state() == QProcess::NotRunning
            || m_process.waitForFinished(static_cast<int>(timeout.count()));
        // Collects the last output, so that checks made after the exit see the shutdown lines too.
        m_output += m_process.readAll();
        return finished;
    }

    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    const QByteArray& output() const { return m_output; }

private:
    // Declared first and therefore destroyed last: the folder is removed after the QProcess that
    // works in it is gone.
    QTemporaryDir m_dir;
    QProcess m_process;
    // Grows in waitForOutput() and waitForExit() only. Between those calls output() does not show
    // what the process has printed since.
    QByteArray m_output;
    SocketAddress m_stunEndpoint;
};

/** Acknowledges every indication a server gets, on a thread of its own, until destroyed. */
class Acknowledger
{
public:
    // The 200 ms limit on each wait lets the thread look at m_stop regularly, so destruction is
    // held up by about that long when no indication arrives. The server is not owned and must
    // outlive this object.
    explicit Acknowledger(TcpStunPeer* server):
        m_thread([this, server]() { while (!m_stop) server->acknowledgeNextIndication(200ms); })
    {
    }

    ~Acknowledger()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before the thread because members are initialised in order: the thread reads this
    // flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST(MediatorOperations, registrations_refusals_and_session_ends_are_info_lines_in_the_log_file)
{
    MediatorExecutable mediator;
    writeFile(mediator.path("systems.json"), systemsJson({{"sys", kSystemKey}}));
    ASSERT_TRUE(mediator.start({"-cloud_db/url", "file://" + mediator.path("systems.json"),
        "-cloudConnect/connectionResultWaitTimeout", "1s"}))
        << mediator.output().toStdString();
    // The fetch may finish after the start. Without this wait the signed registration below could
    // arrive while the system is still unknown and be refused.
    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), "The system list is fetched: 1 system(s)"));

    // Held by pointer so that the connection can be closed in the middle of the test, which is
    // what triggers the unregistration line.
    auto server = std::make_unique<TcpStunPeer>();
    ASSERT_TRUE(server->connect(mediator.stun()));
    server->setSigningKey(kSystemKey);
    ASSERT_TRUE(server->registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));
    // Saved now because the peer no longer exists when the unregistration line, which names the
    // same address, is checked.
    const QString serverAddress = server->localAddress().toString();
    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), QStringLiteral(
        "Server registration: server srv, system sys, connection from %1, endpoints { 192.0.2.1:7001 }")
        .arg(serverAddress).toUtf8()));

    // Refused server requests, each with its reason.
    struct Refusal
    {
        QByteArray systemId;
        QByteArray key;
        const char* reason;
    };
    // A known system with a wrong key and an unknown system get the same answer, notAuthorized.
    // Just the log tells them apart, so both the answer and the logged reason are checked.
    for (const Refusal& refusal: {
        Refusal{"sys", "wrong-key", "Wrong message integrity"},
        Refusal{"no-such-system", "k", "System could not be found"}})
    {
        TcpStunPeer intruder;
        ASSERT_TRUE(intruder.connect(mediator.stun()));
        const auto answer = intruder.request(signedRequest(
            api::ListenRequest(refusal.systemId, "intruder").toMessage(), refusal.systemId, "intruder", refusal.key));
        ASSERT_TRUE(answer);
        EXPECT_EQ(api::ResultCode::notAuthorized, resultCodeOf(*answer));
        ASSERT_TRUE(waitForFileContaining(mediator.logFile(), QStringLiteral(
            "Refused listen from %1 (system %2, server intruder): %3")
            .arg(intruder.localAddress().toString(), QString::fromUtf8(refusal.systemId), refusal.reason).toUtf8()));
    }

    // A session with a result, and one whose client reports none.
    {
        // Without acknowledgements from the server the connect requests would not be answered ok.
        // The enclosing block ends this thread before server.reset() destroys the peer it uses.
        Acknowledger acknowledger(server.get());
        UdpStunClient client;
        const auto connected = client.request(mediator.stun(), connectRequest("srv.sys", "ops-reported").toMessage());
        ASSERT_TRUE(connected);
        ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*connected));
        const auto answered = client.request(mediator.stun(), resultRequest("ops-reported"));
        ASSERT_TRUE(answered);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answered));
        ASSERT_TRUE(waitForFileContaining(mediator.logFile(),
            "Connect session ops-reported to srv.sys ended: result ok reported by the client; "));

        // This client sends no result request, so the session ends through the 1 s time-out. The
        // acknowledger is still active, which is why the line says the client was answered ok.
        const auto silent = client.request(mediator.stun(), connectRequest("srv.sys", "ops-silent").toMessage());
        ASSERT_TRUE(silent);
        ASSERT_TRUE(waitForFileContaining(mediator.logFile(),
            "Connect session ops-silent to srv.sys ended: no result reported; the client was answered ok; "));
    }

    // A connect the mediator cannot serve.
    {
        UdpStunClient client;
        // The system exists but has no server named "other", so the refusal comes from the host
        // lookup and not from the system list.
        const auto refused = client.request(mediator.stun(), connectRequest("other.sys", "ops-unknown").toMessage());
        ASSERT_TRUE(refused);
        EXPECT_EQ(api::ResultCode::notFound, resultCodeOf(*refused));
        ASSERT_TRUE(waitForFileContaining(mediator.logFile(),
            "Refused connect request from client(" + client.localAddress().toString().toUtf8()
                + ") to other.sys, session id ops-unknown: host is unknown"));
    }

    // Destroying the peer closes its TCP connection. The mediator takes that as the end of the
    // registration; no explicit request is sent.
    server.reset();
    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), QStringLiteral(
        "Server unregistration: server srv, system sys, connection from %1 closed, endpoints { 192.0.2.1:7001 }")
        .arg(serverAddress).toUtf8()));

    // All of it at the default level, none of it with a key.
    const QByteArray log = readFile(mediator.logFile());
    for (const char* part: {"Server registration:", "Refused listen", "Connect session ops-reported",
        "Connect session ops-silent", "Refused connect request", "Server unregistration:"})
    {
        EXPECT_TRUE(lineWith(log, part).contains(" INFO ")) << part;
    }
    EXPECT_FALSE(log.contains(kSystemKey));
    EXPECT_FALSE(log.contains(" DEBUG "));

    mediator.signal(SIGTERM);
    ASSERT_TRUE(mediator.waitForExit());
    EXPECT_EQ(QProcess::NormalExit, mediator.exitStatus());
    EXPECT_EQ(0, mediator.exitCode());
}

TEST(MediatorOperations, first_cloud_fetch_failure_is_a_warning_at_once_whatever_the_start_timeout)
{
    // No system list is written, so the URL points to a missing file. The start must succeed all
    // the same: a failed fetch is reported, not fatal.
    MediatorExecutable mediator;
    // The default start time-out (5 x 10 minutes) is in force.
    ASSERT_TRUE(mediator.start({"-cloud_db/url", "file://" + mediator.path("missing-systems.json")}))
        << mediator.output().toStdString();
    ASSERT_TRUE(mediator.waitForOutput("The system list cannot be fetched from the cloud database"))
        << mediator.output().toStdString();
    const QString line = lineWith(mediator.output(), "The system list cannot be fetched");
    EXPECT_TRUE(line.contains(" WARNING ")) << line.toStdString();
    EXPECT_TRUE(line.contains("System could not be found")) << line.toStdString();

    // And a server of the system it cannot know is refused at info level, with the reason.
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(mediator.stun()));
    server.setSigningKey(kSystemKey);
    // Registration needs a known system, so it stops at its bind request, which is why the log
    // line below names bind and not listen.
    EXPECT_FALSE(server.registerAndListen("sys", "srv", {}));
    ASSERT_TRUE(mediator.waitForOutput("Refused bind from "));
    EXPECT_TRUE(lineWith(mediator.output(), "Refused bind from ").contains(": System could not be found"));

    mediator.signal(SIGTERM);
    ASSERT_TRUE(mediator.waitForExit());
    EXPECT_EQ(0, mediator.exitCode());
}

TEST(MediatorOperations, sighup_reopens_the_log_file_and_reads_levels_and_systems_again_keeping_peers)
{
    MediatorExecutable mediator;
    const QString conf = mediator.path("mediator.conf");
    // The same file is rewritten with another level later on, so the SIGHUP shows whether the
    // configuration is really read again.
    writeFile(conf, "[log]\nlogLevel = info\n");
    writeFile(mediator.path("systems.json"), systemsJson({{"sys", kSystemKey}}));
    ASSERT_TRUE(mediator.start({"--conf-file", conf, "-cloud_db/url", "file://" + mediator.path("systems.json")}))
        << mediator.output().toStdString();
    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), "The system list is fetched: 1 system(s)"));

    TcpStunPeer server;
    ASSERT_TRUE(server.connect(mediator.stun()));
    server.setSigningKey(kSystemKey);
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));

    // logrotate renames the file away; the operator adds a system and raises the level.
    const QString rotated = mediator.logFile() + QStringLiteral(".1");
    // A rename leaves the mediator's open file descriptor on the old file, so it would keep
    // writing there until the signal makes it open the original path again.
    ASSERT_EQ(0, ::rename(QFile::encodeName(mediator.logFile()).constData(), QFile::encodeName(rotated).constData()));
    // Both files must be complete before the signal is sent, since the signal is what makes the
    // mediator read them. The first system stays in the list so that its server's registration
    // remains valid.
    writeFile(mediator.path("systems.json"), systemsJson({{"sys", kSystemKey}, {"sys2", kSecondSystemKey}}));
    writeFile(conf, "[log]\nlogLevel = debug\n");
    mediator.signal(SIGHUP);

    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), QStringLiteral(
        "SIGHUP: log file %1 reopened; log level debug, tag levels none; system list refresh started")
        .arg(mediator.logFile()).toUtf8()))
        << mediator.output().toStdString();
    // The line must go to the reopened file. Finding it in the rotated one would mean it was
    // written before the switch.
    EXPECT_FALSE(readFile(rotated).contains("SIGHUP:"));
    // Read at the new level, into the new file.
    ASSERT_TRUE(waitForFileContaining(mediator.logFile(), "There is(are) 2 system(s) updated"));

    // The new system's server authenticates.
    TcpStunPeer secondServer;
    // Done after the "2 system(s)" line has appeared, because the refresh is merely started by the
    // signal and the new key may not be known earlier.
    ASSERT_TRUE(secondServer.connect(mediator.stun()));
    secondServer.setSigningKey(kSecondSystemKey);
    EXPECT_TRUE(secondServer.registerAndListen("sys2", "srv2", {}));

    // The first server was not dropped: same connection, still listening.
    EXPECT_FALSE(server.isClosed());
    // Sent on the connection made before the signal. An answer of "listening" shows that the
    // registration survived as well, which an open socket alone would not prove.
    const auto state = server.request(signedRequest(
        api::GetConnectionStateRequest().toMessage(), "sys", "srv", kSystemKey));
    ASSERT_TRUE(state);
    api::GetConnectionStateResponse response;
    ASSERT_TRUE(response.parse(*state));
    EXPECT_EQ(api::GetConnectionStateResponse::State::listening, response.state);
    EXPECT_FALSE(mediator.output().contains("is stopped"));

    mediator.signal(SIGTERM);
    ASSERT_TRUE(mediator.waitForExit());
    EXPECT_EQ(0, mediator.exitCode());
}

TEST(MediatorOperations, sigterm_lets_running_sessions_end_stores_every_result_and_exits_0)
{
    MediatorExecutable mediator;
    // Without the cloud the peers in this test register with no signing key.
    ASSERT_TRUE(mediator.start({"-cloud_db/runWithCloud", "false"})) << mediator.output().toStdString();

    // Server a acknowledges at once; server b holds its acknowledgement back.
    TcpStunPeer serverA;
    ASSERT_TRUE(serverA.connect(mediator.stun()));
    ASSERT_TRUE(serverA.registerAndListen("sys", "srv-a", {SocketAddress("192.0.2.1:7001")}));
    TcpStunPeer serverB;
    ASSERT_TRUE(serverB.connect(mediator.stun()));
    ASSERT_TRUE(serverB.registerAndListen("sys", "srv-b", {SocketAddress("192.0.2.1:7002")}));
    Acknowledger acknowledger(&serverA);

    // Sessions answered and waiting for their clients' results.
    constexpr int kAnsweredSessions = 8;
    // Each session has its own client, kept alive here so that the result is later sent by the
    // client that made the request.
    std::vector<std::unique_ptr<UdpStunClient>> clients;
    std::set<QByteArray> sessionIds;
    for (int i = 0; i < kAnsweredSessions; ++i)
    {
        const QByteArray id = "drain-" + QByteArray::number(i);
        clients.push_back(std::make_unique<UdpStunClient>());
        const auto answer = clients.back()->request(mediator.stun(), connectRequest("srv-a.sys", id).toMessage());
        ASSERT_TRUE(answer);
        ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
        sessionIds.insert(id);
    }

    // A session whose server has been told but has not acknowledged yet.
    UdpStunClient pendingClient;
    boost::optional<vela::stun::Message> pendingAnswer;
    // The request blocks until server b acknowledges, which happens after SIGTERM, so it needs its
    // own thread. Its 30 s limit covers the steps in between. The answer is written by that thread
    // and read here only after join().
    std::thread pendingConnect(
        [&]()
        {
            pendingAnswer = pendingClient.request(
                mediator.stun(), connectRequest("srv-b.sys", "drain-pending").toMessage(), std::chrono::seconds(30));
        });
    // Receiving the indication proves that the ninth session exists. Signalling earlier could have
    // the drain count 8 sessions, or refuse this one.
    const auto indication = serverB.waitIndication();
    ASSERT_TRUE(indication);
    sessionIds.insert("drain-pending");

    mediator.signal(SIGTERM);
    ASSERT_TRUE(mediator.waitForOutput("Draining:")) << mediator.output().toStdString();
    // 8 answered sessions plus the pending one make 9. The 30000 ms limit applies because the
    // start above passes no drainTimeout.
    EXPECT_TRUE(mediator.output().contains("waiting for 9 running connect session(s), at most 30000 ms"))
        << mediator.output().toStdString();

    // No new connection, no new session.
    TcpStunPeer late;
    // New TCP connections are turned away, yet UDP requests must still be answered during the
    // drain: the running clients have results to report, and a new session gets a proper error
    // instead of silence.
    EXPECT_FALSE(late.connect(mediator.stun()));
    UdpStunClient lateClient;
    const auto refused = lateClient.request(mediator.stun(), connectRequest("srv-a.sys", "drain-late").toMessage());
    ASSERT_TRUE(refused);
    EXPECT_EQ(api::ResultCode::otherLogicError, resultCodeOf(*refused));
    const auto* error = refused->getAttribute<vela::stun::attrs::ErrorCode>();
    ASSERT_TRUE(error);
    EXPECT_EQ(QByteArray("Mediator is shutting down"), error->getString());

    // The held acknowledgement goes out now, and the session completes.
    api::ConnectionRequestedEvent event;
    ASSERT_TRUE(event.parse(*indication));
    api::ConnectionAckRequest ack;
    // The id is taken from the indication, which links the acknowledgement to the waiting connect
    // request. It travels over server b's existing connection, which the drain has to keep open.
    ack.connectSessionId = event.connectSessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    const auto ackAnswer = serverB.request(ack.toMessage());
    ASSERT_TRUE(ackAnswer);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*ackAnswer));
    pendingConnect.join();
    ASSERT_TRUE(pendingAnswer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*pendingAnswer));
    // An answered connect is still a running session. Its result has to arrive as well before the
    // drain can count it as ended.
    const auto pendingResult = pendingClient.request(mediator.stun(), resultRequest("drain-pending"));
    ASSERT_TRUE(pendingResult);
    EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*pendingResult));

    // The clients report their results while the mediator drains.
    for (int i = 0; i < kAnsweredSessions; ++i)
    {
        const auto answer = clients[i]->request(mediator.stun(), resultRequest("drain-" + QByteArray::number(i)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(api::ResultCode::ok, resultCodeOf(*answer));
    }

    // No second signal is sent: the exit must follow from the last session ending.
    ASSERT_TRUE(mediator.waitForExit()) << mediator.output().toStdString();
    EXPECT_EQ(QProcess::NormalExit, mediator.exitStatus());
    EXPECT_EQ(0, mediator.exitCode());
    EXPECT_TRUE(mediator.output().contains("Drained: no connect session is running"));
    EXPECT_TRUE(mediator.output().contains("Orvane Mediator Lib is stopped"));
    // Read after the exit, when nothing writes to the file any more. Equality checks both
    // directions: the 9 accepted sessions are present, and the refused "drain-late" is not.
    EXPECT_EQ(sessionIds, storedSessionIds(mediator.statisticsFile()));
}

TEST(MediatorOperations, second_sigterm_ends_the_process_at_once)
{
    MediatorExecutable mediator;
    // Neither the drain nor the session would end by itself within the test's deadline.
    ASSERT_TRUE(mediator.start({"-cloud_db/runWithCloud", "false", "-general/drainTimeout", "1h",
        "-cloudConnect/connectionResultWaitTimeout", "1h"}))
        << mediator.output().toStdString();
    TcpStunPeer server;
    ASSERT_TRUE(server.connect(mediator.stun()));
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {}));
    // Lets the connect be answered, which leaves one session open. With no result sent, it keeps
    // the mediator draining.
    Acknowledger acknowledger(&server);
    UdpStunClient client;
    const auto answer = client.request(mediator.stun(), connectRequest("srv.sys", "twice").toMessage());
    ASSERT_TRUE(answer);
    ASSERT_EQ(api::ResultCode::ok, resultCodeOf(*answer));

    mediator.signal(SIGTERM);
    // The first signal must have been handled before the second is sent, because a standard signal
    // that is already pending is not queued twice. The limit shown is the 1h option: 3600 s, or
    // 3600000 ms.
    ASSERT_TRUE(mediator.waitForOutput("waiting for 1 running connect session(s), at most 3600000 ms"))
        << mediator.output().toStdString();
    mediator.signal(SIGTERM);
    ASSERT_TRUE(mediator.waitForExit()) << mediator.output().toStdString();
    // QProcess reports CrashExit when a signal ended the process. An orderly exit, even with a
    // non-zero code, would be NormalExit.
    EXPECT_EQ(QProcess::CrashExit, mediator.exitStatus());
    // waitForExit() has read the remaining output, so the missing line shows that the regular
    // shutdown was not completed.
    EXPECT_FALSE(mediator.output().contains("is stopped"));
}

} // namespace vela::hpm::test
