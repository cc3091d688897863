// The mediator executable killed with SIGKILL while sessions run: every connectionResult it
// answered ok has its statistics row in the SQLite file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "tests/functional/stored_sessions.h"
#include "tests/functional/stun_test_peers.h"

namespace vela::hpm::test {
namespace {

// Starts the mediator as a child process on a temporary data folder and loads it from eight UDP
// client threads that all connect to one registered TCP server. Clients add session ids to a
// shared set under a mutex and wake the main thread, which kills the process once 500 are in. One
// atomic flag then ends the client and acknowledger loops, and after the joins the set is compared
// with the ids read from the database.
constexpr auto kDeadline = std::chrono::seconds(60);

/** The STUN endpoint the executable reports in its start line; null when it never does. */
SocketAddress waitForStunEndpoint(QProcess* process, QByteArray* output)
{
    // The port has to be read from the output because the mediator is started on port 0, which
    // lets the system choose one.
    const QRegularExpression startLine(QStringLiteral("STUN Server is listening on \\{ (127\\.0\\.0\\.1:\\d+) \\}"));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline && process->state() == QProcess::Running)
    {
        const auto match = startLine.match(QString::fromUtf8(*output));
        // The whole accumulated output is searched each time, so a line split between two reads
        // still matches.
        if (match.hasMatch() && output->contains("has started"))
            return SocketAddress(match.captured(1));
        // Waiting in steps of a second lets the loop notice an exited process or a passed
        // deadline.
        process->waitForReadyRead(1000);
        *output += process->readAll();
    }
    return SocketAddress();
}

} // namespace

TEST(MediatorCrash, every_result_answered_ok_before_sigkill_has_its_row)
{
    // Declared before the process, so it is destroyed after it and the folder outlives the
    // mediator.
    QTemporaryDir dataDir;
    ASSERT_TRUE(dataDir.isValid());
    QProcess mediator;
    mediator.setProcessChannelMode(QProcess::MergedChannels);
    mediator.start(QStringLiteral(VELA_MEDIATOR_EXECUTABLE), {
        "-e", "-general/dataDir", dataDir.path(), "-log/logDir", "-", "-cloud_db/runWithCloud", "false",
        "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"});
    ASSERT_TRUE(mediator.waitForStarted(20000)) << mediator.errorString().toStdString();
    QByteArray output;
    const SocketAddress stun = waitForStunEndpoint(&mediator, &output);
    ASSERT_FALSE(stun.isNull()) << output.toStdString();

    TcpStunPeer server;
    ASSERT_TRUE(server.connect(stun));
    ASSERT_TRUE(server.registerAndListen("sys", "srv", {SocketAddress("192.0.2.1:7001")}));

    std::atomic<bool> stopping{false};
    // The server acknowledges every session it is told about, over its TCP connection.
    std::thread acknowledger(
        [&]()
        {
            while (!stopping)
                server.acknowledgeNextIndication(std::chrono::milliseconds(200));
        });

    // Clients run sessions one after another and remember each result answered ok.
    std::mutex mutex;
    std::condition_variable answered;
    std::set<QByteArray> answeredOk;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
    {
        clients.emplace_back(
            [&, c]()
            {
                UdpStunClient client;
                for (int i = 0; !stopping; ++i)
                {
                    api::ConnectRequest connect;
                    connect.destinationHostName = "srv.sys";
                    connect.originatingPeerId = "client";
                    // The counter also advances after a failed connect, so no id is used twice:
                    // thread 3 at i = 17 sends crash-3-17.
                    connect.connectSessionId = QStringLiteral("crash-%1-%2").arg(c).arg(i).toUtf8();
                    connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
                    const auto connected = client.request(stun, connect.toMessage(), std::chrono::seconds(2));
                    if (!connected || resultCodeOf(*connected) != api::ResultCode::ok)
                        continue;
                    api::ConnectionResultRequest result;
                    result.connectSessionId = connect.connectSessionId;
                    result.resultCode = api::NatTraversalResultCode::ok;
                    const auto answer = client.request(stun, result.toMessage(), std::chrono::seconds(2));
                    // A lost or refused answer leaves the id out, since the test claims nothing
                    // about its row.
                    if (answer && resultCodeOf(*answer) == api::ResultCode::ok)
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        answeredOk.insert(connect.connectSessionId);
                        answered.notify_all();
                    }
                }
            });
    }

    // Kill it in the middle of the run.
    {
        // The scope releases the mutex before the joins below; a client still recording an answer
        // needs it to finish.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, kDeadline, [&]() { return answeredOk.size() >= 500; }))
            << "sessions do not complete";
    }
    ::kill(static_cast<pid_t>(mediator.processId()), SIGKILL);
    ASSERT_TRUE(mediator.waitForFinished(20000));
    // Confirms that the process died from the signal and did not exit normally.
    EXPECT_EQ(QProcess::CrashExit, mediator.exitStatus());
    // Set only after the kill, so that clients are still sending requests when the process dies.
    stopping = true;
    for (auto& client: clients)
        client.join();
    acknowledger.join();

    const std::set<QByteArray> stored = storedSessionIds(dataDir.filePath("mediator_statistics.sqlite"));
    std::size_t missing = 0;
    for (const QByteArray& id: answeredOk)
    {
        // Only this direction is checked: the kill may fall between storing a row and answering,
        // so 503 answered and 505 stored can still give 0 missing.
        if (stored.count(id) == 0)
            ++missing;
    }
    EXPECT_EQ(0u, missing) << "of " << answeredOk.size() << " results answered ok, " << stored.size() << " rows";
    EXPECT_GE(answeredOk.size(), 500u);
}

} // namespace vela::hpm::test
