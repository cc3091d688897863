// mediator_client run as a program against a mediator of the test, over loopback, where there is
// no NAT: 127.0.0.1 is the mediator's address, 127.0.0.2 its second one.

#include <string>
#include <vector>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include "tests/functional/mediator_runner.h"
#include "tests/support/bound_socket.h"

namespace vela::hpm::test {

namespace {

// Upper bound for one run of the program. The runs below pass time-outs of 1s or 500ms per probe,
// so it is reached only when the program hangs.
constexpr int kProcessDeadlineMs = 120000;

struct ClientRun
{
    int exitCode = -1;
    QString output;
};

// Runs the program to its end and collects its result. The checks use EXPECT because a fatal
// ASSERT returns without a value and cannot stand in a function that returns one.
ClientRun runClient(const QStringList& arguments)
{
    QProcess process;
    // With merged channels readAll() also returns what went to stderr, so the tests can look for a
    // message without caring which stream carried it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELA_MEDIATOR_CLIENT_EXECUTABLE), arguments);
    EXPECT_TRUE(process.waitForFinished(kProcessDeadlineMs)) << arguments.join(' ').toStdString();
    ClientRun run;
    // QProcess::exitCode() means something only after a normal exit. A crash becomes -1, which
    // matches none of the codes 0, 1 and 2 the tests expect.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

// The whole merged output has to be one JSON document, so a stray line on either stream fails the
// parse. A failed parse gives an empty object and the test goes on with it.
QJsonObject doctorJson(const MediatorRunner& mediator)
{
    const ClientRun run = runClient({
        QStringLiteral("doctor"),
        QStringLiteral("--mediator"), mediator.stunEndpoint().toString(),
        QStringLiteral("--http"), mediator.httpEndpoint().toString(),
        QStringLiteral("--timeout"), QStringLiteral("1s"),
        QStringLiteral("--json")});
    EXPECT_EQ(0, run.exitCode) << run.output.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.output.toUtf8(), &error);
    EXPECT_EQ(QJsonParseError::NoError, error.error) << run.output.toStdString();
    return document.object();
}

} // namespace

TEST(MediatorClientDoctor, sees_no_nat_and_no_filtering_on_loopback)
{
    // Port 0 leaves the choice of the port to the system, so the checks below compare the second
    // address by its prefix only.
    MediatorRunner mediator({"-stun/alternateAddress", "127.0.0.2:0"});
    ASSERT_TRUE(mediator.start());
    const QJsonObject report = doctorJson(mediator);

    const QJsonObject udp = report.value(QStringLiteral("udp")).toObject();
    // Both strings carry the port: the doctor reads its local address back from the bound socket,
    // and equality with the mapped address is what it takes for the absence of a NAT.
    EXPECT_EQ(report.value(QStringLiteral("localAddress")).toString(), udp.value(QStringLiteral("mappedAddress")).toString());
    EXPECT_EQ(mediator.stunEndpoint().toString(), udp.value(QStringLiteral("responseOrigin")).toString());
    EXPECT_TRUE(udp.value(QStringLiteral("otherAddress")).toString().startsWith(QStringLiteral("127.0.0.2:")));
    // The TCP connection has a local port of its own, unknown here, so only the address part is
    // compared.
    EXPECT_TRUE(report.value(QStringLiteral("tcp")).toObject().value(QStringLiteral("mappedAddress"))
        .toString().startsWith(QStringLiteral("127.0.0.1:")));

    EXPECT_EQ(QStringLiteral("noNat"), report.value(QStringLiteral("mapping")).toString());
    // Answers from the other address and port reach a socket on loopback: nothing filters.
    EXPECT_EQ(QStringLiteral("endpointIndependent"), report.value(QStringLiteral("filtering")).toString());
    EXPECT_EQ(QStringLiteral("open"), report.value(QStringLiteral("natType")).toString());
    // isNull() holds for an explicit null and not for a missing key, so this also checks that the
    // key is written although the test was skipped for want of a NAT.
    EXPECT_TRUE(report.value(QStringLiteral("hairpinning")).isNull());

    const QJsonObject http = report.value(QStringLiteral("http")).toObject();
    EXPECT_TRUE(http.value(QStringLiteral("reachable")).toBool());
    EXPECT_EQ(200, http.value(QStringLiteral("status")).toInt());
}

TEST(MediatorClientDoctor, without_a_second_address_the_behaviour_is_unknown)
{
    MediatorRunner mediator;
    ASSERT_TRUE(mediator.start());
    const QJsonObject report = doctorJson(mediator);
    // With no second address announced the key is still there, holding null.
    EXPECT_TRUE(report.value(QStringLiteral("udp")).toObject().value(QStringLiteral("otherAddress")).isNull());
    // The mapped address is still the local one; what a NAT would filter cannot be told.
    EXPECT_EQ(QStringLiteral("noNat"), report.value(QStringLiteral("mapping")).toString());
    EXPECT_EQ(QStringLiteral("unknown"), report.value(QStringLiteral("filtering")).toString());
    // A known mapping is not enough for a type: noNat with unknown filtering may be either "open"
    // or "firewall", so the result stays "unknown".
    EXPECT_EQ(QStringLiteral("unknown"), report.value(QStringLiteral("natType")).toString());
}

TEST(MediatorClientDoctor, plain_summary_has_one_line_per_finding)
{
    MediatorRunner mediator({"-stun/alternateAddress", "127.0.0.2:0"});
    ASSERT_TRUE(mediator.start());
    const ClientRun run = runClient({
        QStringLiteral("doctor"), QStringLiteral("--mediator"), mediator.stunEndpoint().toString(),
        QStringLiteral("--http"), mediator.httpEndpoint().toString(), QStringLiteral("--timeout"), QStringLiteral("1s")});
    EXPECT_EQ(0, run.exitCode);
    // Fragments rather than whole lines, as the mapped ports differ from run to run. Hairpinning
    // is marked ok even when it was not testable.
    for (const char* line: {"[ ok ] UDP binding: mapped 127.0.0.1:", "[ ok ] TCP binding: mapped 127.0.0.1:",
        "[ ok ] NAT mapping: no NAT", "[ ok ] NAT filtering: endpoint-independent", "[ ok ] hairpinning: not testable",
        "reachable (HTTP 200)", "NAT type: open"})
    {
        EXPECT_TRUE(run.output.contains(QLatin1String(line))) << line << "\n" << run.output.toStdString();
    }
}

TEST(MediatorClientTimeout, every_command_gives_up_after_the_time_out)
{
    // A port held by the test where nothing answers, over UDP nor over TCP.
    const vela::test::BoundSocket silentUdp(SOCK_DGRAM);
    // The socket is bound but never read by the test: requests to it are left without an answer,
    // and no other program can take the UDP port meanwhile.
    ASSERT_TRUE(silentUdp.bound());
    const QString silent = QStringLiteral("127.0.0.1:%1").arg(silentUdp.port());

    const ClientRun connect = runClient({
        QStringLiteral("--mediator"), silent, QStringLiteral("--domain"), QStringLiteral("some-system"),
        QStringLiteral("--timeout"), QStringLiteral("500ms")});
    // Exit code 1 stands for a command that ran and failed; 2, checked at the end, for a command
    // line that was not accepted.
    EXPECT_EQ(1, connect.exitCode);
    EXPECT_TRUE(connect.output.contains(QStringLiteral(
        "[fail] resolveDomain some-system: networkError, no answer from %1 within 500ms").arg(silent)))
        << connect.output.toStdString();

    const ClientRun doctor = runClient({
        QStringLiteral("doctor"), QStringLiteral("--mediator"), silent, QStringLiteral("--timeout"), QStringLiteral("500ms")});
    EXPECT_EQ(1, doctor.exitCode);
    EXPECT_TRUE(doctor.output.contains(QStringLiteral("[fail] UDP binding: no answer within 500 ms")))
        << doctor.output.toStdString();
    // Without a UDP answer the mapping and filtering tests do not run, yet the report is still
    // printed to its last line.
    EXPECT_TRUE(doctor.output.contains(QStringLiteral("NAT type: unknown"))) << doctor.output.toStdString();

    // "soon" is not a duration, so the run has to end with the code of a bad argument and not with
    // that of an unanswered request.
    const ClientRun bad = runClient({QStringLiteral("--mediator"), silent, QStringLiteral("--domain"), QStringLiteral("x"),
        QStringLiteral("--timeout"), QStringLiteral("soon")});
    EXPECT_EQ(2, bad.exitCode);
}

} // namespace vela::hpm::test
