// Mediated connections and the doctor through real NATs: Linux netfilter in network namespaces
// (tests/nat/nat_lab.sh), with the real connection_mediator, server_emulator and mediator_client
// started inside them. Needs root; skipped otherwise.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace vela::hpm::test {

namespace {

using Clock = std::chrono::steady_clock;

// Limits the wait for a line of output; the constant below, in milliseconds as QProcess takes
// them, limits the waits for a process to start or to end.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kProcessDeadlineMs = 120000;
constexpr char kMediatorAddress[] = "172.30.0.1";
constexpr char kMediatorAlternateAddress[] = "172.30.0.2";
// The client asks for this system as its domain. The expected connect line in the connection test
// spells out both ids as "lab-server\.lab-system", so a change here needs the same change there.
constexpr char kSystemId[] = "lab-system";
constexpr char kServerId[] = "lab-server";

/** The address peers see for host `n` of the lab: its router's, or its own behind a firewall. */
QString publicAddressOf(int n, const QString& kind)
{
    return kind == QLatin1String("firewall")
        ? QStringLiteral("10.%1.0.2").arg(n)
        : QStringLiteral("172.30.0.%1").arg(10 + n);
}

/** One lab: built by the constructor when it can be, removed (with its processes) by the destructor. */
class NatLab
{
public:
    // The name carries the pid of the owning process, by which a clean-up tells live labs from
    // stale ones, and eight hex digits that keep apart the labs of one process: pid 4711 may give
    // natlab-4711-1a2b3c4d.
    explicit NatLab(QStringList kinds):
        m_name(QStringLiteral("natlab-%1-%2").arg(::getpid())
            .arg(QUuid::createUuid().toString(QUuid::Id128).left(8))),
        m_kinds(std::move(kinds))
    {
        // The guard reads a pipe only this process writes to: should this process be killed, the
        // kernel closes it, and the guard removes the lab and ends what runs in it.
        m_guard.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Started before the lab is built, so that the death of this process in the middle of the
        // build is covered too.
        m_guard.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("guard"), m_name});
        if (!m_guard.waitForStarted(kProcessDeadlineMs))
        {
            // Leaves m_built false, with the reason in output(). The constructor still ends
            // normally, so the destructor runs later as for a built lab.
            m_output = QStringLiteral("The lab's guard did not start: %1").arg(m_guard.errorString());
            return;
        }

        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), QStringList{QStringLiteral("up"), m_name} + m_kinds);
        // The exit code means something only after a normal exit, so a time-out or a crash of the
        // script is ruled out first.
        m_built = script.waitForFinished(kProcessDeadlineMs) && script.exitStatus() == QProcess::NormalExit
            && script.exitCode() == 0;
        // Read after failure too: the tests print it when built() is false.
        m_output = QString::fromUtf8(script.readAll());
    }

    ~NatLab()
    {
        // Runs for a lab that failed to build as well. The guard is still waiting meanwhile, so
        // the lab stays covered should this process die during the removal.
        QProcess script;
        script.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("down"), m_name});
        script.waitForFinished(kProcessDeadlineMs);
        if (m_guard.state() != QProcess::NotRunning)
        {
            // Gives the guard the same end of input as the death of this process would, which is
            // what lets it finish; without it the wait below would run to its limit.
            m_guard.closeWriteChannel();
            m_guard.waitForFinished(kProcessDeadlineMs);
        }
    }

    // Two objects with one name would both take the same lab down, the first of them while the
    // other still uses it.
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool built() const { return m_built; }
    const QString& output() const { return m_output; }
    QString publicNamespace() const { return m_name + QStringLiteral("-pub"); }
    /** Host `n`, from 1. */
    QString hostNamespace(int n) const { return m_name + QStringLiteral("-h%1").arg(n); }
    // Hosts count from 1 and the list from 0: kind(1) is the first kind given to the constructor.
    // `n` must lie between 1 and the number of kinds.
    QString kind(int n) const { return m_kinds.at(n - 1); }

private:
    const QString m_name;
    const QStringList m_kinds;
    // Its standard input is the pipe that ties the lab to this process, so it has to live as long
    // as the lab does.
    QProcess m_guard;
    bool m_built = false;
    // What the "up" script printed, or why the guard did not start.
    QString m_output;
};

/** A program run inside a namespace of the lab. */
class LabProcess
{
public:
    // Does not wait for the start: a program that could not be started shows up later, as an empty
    // match from waitForLine() or as -1 from waitForExit().
    LabProcess(const QString& ns, const QString& program, const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // "ip netns exec" replaces itself with the program, so the signals sent by stop() and the
        // destructor reach the program and not a wrapper around it.
        m_process.start(QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} + arguments);
    }

    ~LabProcess()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            // For programs that do not end by themselves, such as the server emulator, and for
            // tests left early by a failed assertion. The tests declare the lab before its
            // processes, so these end before the lab is removed.
            m_process.kill();
            m_process.waitForFinished(kProcessDeadlineMs);
        }
    }

    /** Waits until the output has a line that matches; the match, or an empty one on time-out or exit. */
    QRegularExpressionMatch waitForLine(const QRegularExpression& pattern)
    {
        const auto deadline = Clock::now() + kDeadline;
        for (;;)
        {
            // The pattern is matched against everything read so far, not just the new part: a line
            // that came in two pieces, or that was printed before this call, is found as well.
            m_output += QString::fromUtf8(m_process.readAll());
            const QRegularExpressionMatch match = pattern.match(m_output);
            // A match, the deadline and the end of the program share one return; callers tell them
            // apart with hasMatch().
            if (match.hasMatch() || Clock::now() >= deadline || m_process.state() == QProcess::NotRunning)
                return match;
            // Without a running event loop it is the wait functions that let QProcess take in
            // output and notice an exit. The wait is cut into steps of a second, so the deadline
            // can be passed by about that much.
            m_process.waitForReadyRead(1000);
        }
    }

    /** Waits for the program to end by itself; its exit code, or -1. */
    int waitForExit()
    {
        // Also false for a process whose end QProcess has already noticed, so this is to be called
        // once, while the program still counts as running. The -1 stands for a time-out, a failed
        // start or a crash.
        const bool finished = m_process.waitForFinished(kProcessDeadlineMs);
        // Takes what was printed up to the end, so that output() is complete for the checks that
        // follow.
        m_output += QString::fromUtf8(m_process.readAll());
        return finished && m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    /** SIGTERM and the wait for the end (the mediator stores what it holds first). */
    int stop()
    {
        m_process.terminate();
        return waitForExit();
    }

    // Holds only what waitForLine() and waitForExit() have read; it does not read by itself.
    const QString& output() const { return m_output; }

private:
    QProcess m_process;
    QString m_output;
};

// One stored session. The default result code of -1 is none of the codes that the cases below
// expect.
struct StatisticsRow
{
    int resultCode = -1;
    QString originatingHostEndpoint;
    QString destinationHostEndpoint;
};

// Gives the rows stored for one session, none when there are none. A failure to open or query is
// recorded with EXPECT, because the fatal ASSERT macros work only in functions returning void; the
// caller's check of the row count then ends the test.
std::vector<StatisticsRow> statisticsOfSession(const QString& path, const QString& sessionId)
{
    std::vector<StatisticsRow> rows;
    // A name of its own for each call, since adding a connection under a name in use would replace
    // the existing one.
    const QString connectionName = QUuid::createUuid().toString();
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        database.setDatabaseName(path);
        EXPECT_TRUE(database.open()) << path.toStdString();
        QSqlQuery query(database);
        query.prepare(QStringLiteral("SELECT result_code, originating_host_endpoint, destination_host_endpoint "
            "FROM connect_session_statistics WHERE session_id = ?"));
        query.addBindValue(sessionId);
        EXPECT_TRUE(query.exec());
        while (query.next())
        {
            // The indexes follow the column order of the SELECT above.
            rows.push_back(StatisticsRow{
                query.value(0).toInt(), query.value(1).toString(), query.value(2).toString()});
        }
    }
    // Placed after the inner scope, where the query and the database handle have been destroyed;
    // Qt warns about a connection removed while in use.
    QSqlDatabase::removeDatabase(connectionName);
    return rows;
}

/** The mediator in the public namespace, with its second address for NAT behaviour discovery. */
std::unique_ptr<LabProcess> startMediator(const NatLab& lab, const QString& dataDir)
{
    // Held by pointer because a LabProcess, with its QProcess member, can be neither copied nor
    // moved out of this function.
    auto mediator = std::make_unique<LabProcess>(lab.publicNamespace(), QStringLiteral(VELA_MEDIATOR_EXECUTABLE),
        QStringList{
            QStringLiteral("-e"),
            QStringLiteral("-stun/addrToListenList"), QStringLiteral("%1:3345").arg(kMediatorAddress),
            QStringLiteral("-stun/alternateAddress"), QStringLiteral("%1:3346").arg(kMediatorAlternateAddress),
            QStringLiteral("-http/addrToListenList"), QStringLiteral("%1:3355").arg(kMediatorAddress),
            QStringLiteral("-general/dataDir"), dataDir,
            QStringLiteral("-cloud_db/runWithCloud"), QStringLiteral("false")});
    // The programs started next connect at once, so the mediator must be listening first. When the
    // line does not come, the failure is recorded and the process is returned all the same.
    EXPECT_TRUE(mediator->waitForLine(QRegularExpression(QStringLiteral("STUN Server is listening"))).hasMatch())
        << mediator->output().toStdString();
    return mediator;
}

QString mediatorEndpoint()
{
    return QStringLiteral("%1:3345").arg(kMediatorAddress);
}

class NatLabTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the body of the test from running, so the tests based on this
        // fixture need no check of their own.
        if (::geteuid() != 0)
            GTEST_SKIP() << "The NAT lab needs root (network namespaces, nftables): skipped";
    }
};

// One pair of routers with the outcome expected for it, both in the client's output and in the
// stored row.
struct ConnectionCase
{
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    const char* serverKind; //< the router of the server's network
    const char* clientKind; //< the router of the client's network
    // Chooses the client exit code (0 or 1) and the output lines to look for.
    bool connects;
    int resultCode; //< the api::NatTraversalResultCode stored: 0 ok, 5 udtConnectFailed
};

// GoogleTest finds this through the namespace of the type, so it must stay in the same one;
// without it the parameter would be printed as raw bytes.
void PrintTo(const ConnectionCase& c, std::ostream* out)
{
    *out << c.name;
}

class NatLabConnection: public NatLabTest, public ::testing::WithParamInterface<ConnectionCase>
{
};

} // namespace

// Follows one session from end to end: the server registers, the client connects by way of the
// mediator, both sides must have been given each other's public address, and the mediator's
// database must hold the result.
TEST_P(NatLabConnection, mediated_connection_through_both_routers)
{
    const ConnectionCase& c = GetParam();
    // The order fixes the hosts: the server runs in host 1 and the client in host 2.
    NatLab lab({QString::fromLatin1(c.serverKind), QString::fromLatin1(c.clientKind)});
    ASSERT_TRUE(lab.built()) << lab.output().toStdString();
    const QString serverPublic = publicAddressOf(1, lab.kind(1));
    const QString clientPublic = publicAddressOf(2, lab.kind(2));

    // Declared before the mediator, so that the folder is deleted only after the process writing
    // to it has ended.
    QTemporaryDir dataDir;
    ASSERT_TRUE(dataDir.isValid());
    auto mediator = startMediator(lab, dataDir.path());

    LabProcess server(lab.hostNamespace(1), QStringLiteral(VELA_SERVER_EMULATOR_EXECUTABLE), {
        QStringLiteral("--mediator"), mediatorEndpoint(),
        QStringLiteral("--system"), QString::fromLatin1(kSystemId), QStringLiteral("--key"), QStringLiteral("lab-key"),
        QStringLiteral("--server-id"), QString::fromLatin1(kServerId)});
    // The client is started only after this line, as a connect can be relayed only to a server
    // that is already there.
    ASSERT_TRUE(server.waitForLine(QRegularExpression(QStringLiteral("Listening on TCP"))).hasMatch())
        << server.output().toStdString();
    // Behind a NAT the emulator has nothing reachable to publish: no loopback endpoint.
    EXPECT_TRUE(server.output().contains(QStringLiteral("bind none: ok"))) << server.output().toStdString();

    // Chosen here and handed to the client, so that the server's output and the stored row can be
    // searched for exactly this session.
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    LabProcess client(lab.hostNamespace(2), QStringLiteral(VELA_MEDIATOR_CLIENT_EXECUTABLE), {
        QStringLiteral("--mediator"), mediatorEndpoint(), QStringLiteral("--domain"), QString::fromLatin1(kSystemId),
        QStringLiteral("--session-id"), sessionId, QStringLiteral("--timeout"), QStringLiteral("5s")});
    const int exitCode = client.waitForExit();
    const std::string clientOutput = client.output().toStdString();

    // The mediator hands out the peers' public mappings only.
    const QRegularExpressionMatch connect = QRegularExpression(QStringLiteral(
        "\\[ ok \\] connect .*: ok, server lab-server\\.lab-system, udp \\{ ([0-9.]+):\\d+ \\}, tcp none"))
        .match(client.output());
    // Fatal, because the captured address means nothing without a match. The pattern leaves the
    // port out of the capture, as the test cannot know which port a router picks.
    ASSERT_TRUE(connect.hasMatch()) << clientOutput;
    EXPECT_EQ(serverPublic, connect.captured(1));
    // The line may have been printed while the client was still running; waitForLine() looks
    // through the earlier output too.
    const QRegularExpressionMatch requested = server.waitForLine(QRegularExpression(QStringLiteral(
        "Connection requested: session %1 from peer \\S+, UDP endpoints \\{ ([0-9.]+):\\d+ \\}")
        .arg(QRegularExpression::escape(sessionId))));
    ASSERT_TRUE(requested.hasMatch()) << server.output().toStdString();
    EXPECT_EQ(clientPublic, requested.captured(1));

    if (c.connects)
    {
        EXPECT_EQ(0, exitCode) << clientOutput;
        // Each step must appear somewhere in the output; their order is not checked.
        for (const char* step: {"[ ok ] rendezvous", "[ ok ] syn", "[ ok ] tunnelConnectionChosen",
            "[ ok ] connectionResult (", "reported ok: ok"})
        {
            EXPECT_TRUE(client.output().contains(QLatin1String(step))) << step << "\n" << clientOutput;
        }
    }
    else
    {
        EXPECT_EQ(1, exitCode) << clientOutput;
        EXPECT_TRUE(client.output().contains(QStringLiteral("[fail] rendezvous"))) << clientOutput;
        // A failed traversal is still reported to the mediator, and that report is answered ok:
        // the first word is the result reported, the one after the colon the answer. So failing
        // pairs leave a row as well.
        EXPECT_TRUE(client.output().contains(QStringLiteral("reported udtConnectFailed: ok"))) << clientOutput;
    }

    // Stopped, the mediator has stored every record it had.
    EXPECT_EQ(0, mediator->stop()) << mediator->output().toStdString();
    const std::vector<StatisticsRow> rows =
        statisticsOfSession(dataDir.path() + QStringLiteral("/mediator_statistics.sqlite"), sessionId);
    // Exactly one row: none would mean a lost record, two a session stored twice. It is fatal
    // because rows[0] is read next.
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.resultCode, rows[0].resultCode);
    EXPECT_TRUE(rows[0].originatingHostEndpoint.startsWith(clientPublic + ':')) << rows[0].originatingHostEndpoint.toStdString();
    EXPECT_TRUE(rows[0].destinationHostEndpoint.startsWith(serverPublic + ':')) << rows[0].destinationHostEndpoint.toStdString();
}

// The symmetric router maps each destination to another port. The port the mediator saw and handed
// out is therefore not the one used towards the peer, and the cone router here lets in only the
// address and port that were sent to, so neither side's packets get through. Cone and firewall
// keep one port for all destinations, so there the endpoints handed out are right.
INSTANTIATE_TEST_SUITE_P(Routers, NatLabConnection,
    ::testing::Values(
        ConnectionCase{"cone_to_cone", "cone", "cone", true, 0},
        ConnectionCase{"firewall_to_cone", "firewall", "cone", true, 0},
        ConnectionCase{"cone_to_firewall", "cone", "firewall", true, 0},
        ConnectionCase{"cone_to_symmetric", "cone", "symmetric", false, 5},
        ConnectionCase{"symmetric_to_symmetric", "symmetric", "symmetric", false, 5}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return std::string(info.param.name); });

// Runs the doctor once behind each kind of router, in one lab with one mediator, and compares its
// JSON report with the table below.
TEST_F(NatLabTest, doctor_classifies_each_router)
{
    struct Expected
    {
        const char* kind;
        const char* mapping;
        const char* filtering;
        const char* natType;
        // A JSON value and not a bool, because the report has three states: behind the firewall
        // nothing is translated, and the result is null instead of false.
        QJsonValue hairpinning;
    };
    const Expected expectations[] = {
        {"cone", "endpointIndependent", "addressAndPortDependent", "portRestrictedCone", QJsonValue(false)},
        {"symmetric", "addressAndPortDependent", "addressAndPortDependent", "symmetric", QJsonValue(false)},
        {"firewall", "noNat", "addressAndPortDependent", "firewall", QJsonValue(QJsonValue::Null)},
    };
    // Built in the order of the table, so host `n` sits behind the router of expectations[n - 1]:
    // host 2 is the symmetric one.
    QStringList kinds;
    for (const Expected& e: expectations)
        kinds << QString::fromLatin1(e.kind);
    NatLab lab(kinds);
    ASSERT_TRUE(lab.built()) << lab.output().toStdString();
    QTemporaryDir dataDir;
    ASSERT_TRUE(dataDir.isValid());
    auto mediator = startMediator(lab, dataDir.path());

    for (int n = 1; n <= static_cast<int>(kinds.size()); ++n)
    {
        const Expected& e = expectations[n - 1];
        SCOPED_TRACE(e.kind);
        // Behind these filters, probes answered from another address or port get no reply, so each
        // of them runs into the time-out; one second keeps the whole run short.
        LabProcess doctor(lab.hostNamespace(n), QStringLiteral(VELA_MEDIATOR_CLIENT_EXECUTABLE), {
            QStringLiteral("doctor"), QStringLiteral("--mediator"), mediatorEndpoint(),
            QStringLiteral("--timeout"), QStringLiteral("1s"), QStringLiteral("--json")});
        ASSERT_EQ(0, doctor.waitForExit()) << doctor.output().toStdString();
        // The output merges both channels, so a stray line on standard error would spoil the JSON.
        // Parsing then gives an empty object, which the next check reports with the raw text.
        const QJsonObject report = QJsonDocument::fromJson(doctor.output().toUtf8()).object();
        ASSERT_FALSE(report.isEmpty()) << doctor.output().toStdString();

        const QJsonObject udp = report.value(QStringLiteral("udp")).toObject();
        EXPECT_TRUE(udp.value(QStringLiteral("mappedAddress")).toString().startsWith(publicAddressOf(n, lab.kind(n)) + ':'));
        // This and the next value must agree with the addresses and ports that startMediator()
        // passes.
        EXPECT_EQ(QStringLiteral("%1:3345").arg(kMediatorAddress), udp.value(QStringLiteral("responseOrigin")).toString());
        EXPECT_EQ(QStringLiteral("%1:3346").arg(kMediatorAlternateAddress), udp.value(QStringLiteral("otherAddress")).toString());
        EXPECT_TRUE(report.value(QStringLiteral("tcp")).toObject().value(QStringLiteral("mappedAddress"))
            .toString().startsWith(publicAddressOf(n, lab.kind(n)) + ':'));
        EXPECT_EQ(QLatin1String(e.mapping), report.value(QStringLiteral("mapping")).toString());
        EXPECT_EQ(QLatin1String(e.filtering), report.value(QStringLiteral("filtering")).toString());
        EXPECT_EQ(QLatin1String(e.natType), report.value(QStringLiteral("natType")).toString());
        // A key missing from the report reads as undefined, which differs from null, so the
        // firewall case also demands that the key is there.
        EXPECT_EQ(e.hairpinning, report.value(QStringLiteral("hairpinning")));
        // The report itself is for local networks only; the port answers all the same.
        EXPECT_TRUE(report.value(QStringLiteral("http")).toObject().value(QStringLiteral("reachable")).toBool());
    }
}

// Drives the lab script directly instead of through NatLab, whose labs belong to this process,
// while the first two parts need an owner that can be killed.
TEST_F(NatLabTest, stale_killed_and_half_built_labs_are_removed_and_bad_names_refused)
{
    // A lab owned by a process that ends once the lab is built: the next clean-up takes it away.
    // (While its owner lives, no other run's clean-up may touch it.)
    QProcess owner;
    // Stands in as the owner: its pid goes into the lab's name. It must outlive the build and the
    // checks up to the kill, hence the long sleep.
    owner.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(owner.waitForStarted(kProcessDeadlineMs));
    const QString stale = QStringLiteral("natlab-%1-stale").arg(owner.processId());
    QProcess up;
    up.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("up"), stale, QStringLiteral("cone")});
    ASSERT_TRUE(up.waitForFinished(kProcessDeadlineMs));
    ASSERT_EQ(0, up.exitCode()) << up.readAll().toStdString();

    // Lists afresh on each call, so the same search can be made before and after a removal.
    const auto namespaces =
        []()
        {
            QProcess list;
            list.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
            list.waitForFinished(kProcessDeadlineMs);
            return QString::fromUtf8(list.readAllStandardOutput());
        };
    // One kind makes three namespaces: the public one, one router and one host.
    EXPECT_TRUE(namespaces().contains(stale + QStringLiteral("-pub")));
    EXPECT_TRUE(namespaces().contains(stale + QStringLiteral("-r1")));
    EXPECT_TRUE(namespaces().contains(stale + QStringLiteral("-h1")));
    owner.kill();
    // The wait also reaps the killed process. Until then its pid would still exist and the lab
    // would still seem to have an owner.
    ASSERT_TRUE(owner.waitForFinished(kProcessDeadlineMs));

    QProcess cleanup;
    cleanup.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("cleanup-stale")});
    ASSERT_TRUE(cleanup.waitForFinished(kProcessDeadlineMs));
    EXPECT_EQ(0, cleanup.exitCode());
    // The bare name is part of all three namespace names, so one left over would be found.
    EXPECT_FALSE(namespaces().contains(stale)) << namespaces().toStdString();

    // A lab whose owner is killed goes with it: its guard reads a pipe only the owner writes to.
    QProcess guardedOwner;
    QProcess guard;
    // Joins the owner's output to the guard's input, and must be set before either starts. The
    // sleep writes nothing, but it holds the write end, so its death is what the guard sees as end
    // of input.
    guardedOwner.setStandardOutputProcess(&guard);
    guardedOwner.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(guardedOwner.waitForStarted(kProcessDeadlineMs));
    const QString guarded = QStringLiteral("natlab-%1-guarded").arg(guardedOwner.processId());
    guard.setProcessChannelMode(QProcess::ForwardedChannels);
    // Started after the owner, whose pid the name needs, and before the lab is built, as NatLab
    // does.
    guard.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("guard"), guarded});
    ASSERT_TRUE(guard.waitForStarted(kProcessDeadlineMs));
    QProcess guardedUp;
    guardedUp.setProcessChannelMode(QProcess::MergedChannels);
    guardedUp.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("up"), guarded, QStringLiteral("cone")});
    ASSERT_TRUE(guardedUp.waitForFinished(kProcessDeadlineMs));
    ASSERT_EQ(0, guardedUp.exitCode()) << guardedUp.readAll().toStdString();
    // Something runs in the lab, as the mediator does in the tests: the guard ends it too.
    QProcess inLab;
    inLab.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
        guarded + QStringLiteral("-pub"), QStringLiteral("sleep"), QStringLiteral("600")});
    ASSERT_TRUE(inLab.waitForStarted(kProcessDeadlineMs));
    EXPECT_TRUE(namespaces().contains(guarded + QStringLiteral("-pub")));
    // Shows that the guard stays while the owner lives, so that its end further down comes from
    // the kill.
    EXPECT_EQ(QProcess::Running, guard.state());
    guardedOwner.kill();
    ASSERT_TRUE(guardedOwner.waitForFinished(kProcessDeadlineMs));
    ASSERT_TRUE(guard.waitForFinished(kProcessDeadlineMs));
    EXPECT_EQ(QProcess::NormalExit, guard.exitStatus());
    EXPECT_EQ(0, guard.exitCode());
    EXPECT_FALSE(namespaces().contains(guarded)) << namespaces().toStdString();
    // The sleep would last 600 seconds and this wait gives up after 120, so passing here means
    // that the guard ended it.
    ASSERT_TRUE(inLab.waitForFinished(kProcessDeadlineMs));

    // A step that fails half-way (here nft, made to fail) leaves nothing of the lab behind.
    QTemporaryDir fakeBin;
    ASSERT_TRUE(fakeBin.isValid());
    QFile failingNft(fakeBin.filePath(QStringLiteral("nft")));
    ASSERT_TRUE(failingNft.open(QIODevice::WriteOnly));
    failingNft.write("#!/bin/sh\necho 'nft: refused by the test' >&2\nexit 1\n");
    // Closed before use: this writes out the buffered text, and Linux refuses to execute a file
    // that is open for writing.
    failingNft.close();
    failingNft.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Carries the pid of this process, which is alive, so the clean-up of a parallel run leaves it
    // alone.
    const QString halfBuilt = QStringLiteral("natlab-%1-half").arg(::getpid());
    QProcess failing;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The fake directory comes first and hides the real nft, while the other tools are still found
    // in the rest of the path.
    environment.insert(QStringLiteral("PATH"), fakeBin.path() + ':' + environment.value(QStringLiteral("PATH")));
    failing.setProcessEnvironment(environment);
    failing.setProcessChannelMode(QProcess::MergedChannels);
    failing.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), {QStringLiteral("up"), halfBuilt, QStringLiteral("cone"), QStringLiteral("cone")});
    ASSERT_TRUE(failing.waitForFinished(kProcessDeadlineMs));
    EXPECT_NE(0, failing.exitCode());
    // Makes sure that the build failed at the fake nft and not at some other step.
    EXPECT_TRUE(failing.readAll().contains("nft: refused by the test"));
    EXPECT_FALSE(namespaces().contains(halfBuilt)) << namespaces().toStdString();

    // Names outside the lab's pattern and unknown kinds are refused before anything is made.
    for (const QStringList& arguments: {
        // The first name lacks the prefix and pid, the second starts well but goes on with other
        // characters, and the third is well formed with an unknown kind. QProcess passes each
        // argument whole, without a shell, so the script gets the second one as a single name.
        QStringList{QStringLiteral("up"), QStringLiteral("mylab"), QStringLiteral("cone")},
        QStringList{QStringLiteral("up"), QStringLiteral("natlab-1-x; rm -rf /"), QStringLiteral("cone")},
        QStringList{QStringLiteral("up"), QStringLiteral("natlab-%1-bad").arg(::getpid()), QStringLiteral("fullcone")}})
    {
        QProcess refused;
        refused.start(QStringLiteral(VELA_NAT_LAB_SCRIPT), arguments);
        ASSERT_TRUE(refused.waitForFinished(kProcessDeadlineMs));
        EXPECT_NE(0, refused.exitCode()) << arguments.join(' ').toStdString();
    }
    // Only this name fits the pattern, so here it is the kind alone that must stop the script
    // before it makes a namespace.
    EXPECT_FALSE(namespaces().contains(QStringLiteral("natlab-%1-bad").arg(::getpid())));
}

} // namespace vela::hpm::test
