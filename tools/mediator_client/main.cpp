// mediator_client: reaches a server through a mediator as a connecting client would: resolves a
// domain (system id) or takes a host name, sends connect over UDP, meets the server in a UDT
// rendezvous, exchanges the hole-punching SYN and tunnel-connection-chosen over STUN and reports
// the outcome with connectionResult. Each step is printed with its duration.
//
// `mediator_client doctor` looks at the path to the mediator instead: mapped addresses over UDP
// and TCP, the NAT's mapping and filtering behaviour (RFC 5780) when the mediator offers it,
// hairpinning and the HTTP port.

#include <iostream>

#include <QtCore/QJsonDocument>
#include <QtCore/QString>

#include "platform/hpm/api/result_code.h"
#include "platform/hpm/client/mediator_connector.h"
#include "platform/utils/duration_parser.h"
#include "platform/utils/log/log.h"
#include "src/test_support/connecting_peer.h"
#include "tools/common/command_line.h"
#include "tools/mediator_client/doctor.h"

namespace {

constexpr char kUsage[] =
    "Usage: mediator_client --mediator HOST[:PORT] (--domain SYSTEM_ID | --host SERVER_ID.SYSTEM_ID)\n"
    "                       [--session-id ID] [--timeout DURATION] [--verbose]\n"
    "       mediator_client doctor --mediator HOST[:PORT] [--http HOST:PORT] [--timeout DURATION] [--json]\n"
    "\n"
    "  --mediator    the mediator's STUN endpoint (UDP and TCP), port 3345 by default\n"
    "  --domain      resolve the system's servers and connect to the first one\n"
    "  --host        connect to this server\n"
    "  --session-id  the connect session id (a new uuid by default)\n"
    "  --timeout     the longest wait for any one answer, e.g. 2s or 500ms (default 10s)\n"
    "  --verbose     print the client side's log as well\n"
    "  doctor        test the path to the mediator: mapped addresses, NAT behaviour, HTTP port\n"
    "  --http        the mediator's HTTP endpoint (default: the mediator's host, port 3355)\n"
    "  --json        print the doctor's findings as one JSON object\n";

constexpr std::chrono::milliseconds kDefaultTimeout{10000};
constexpr std::uint16_t kDefaultStunPort = 3345;
constexpr std::uint16_t kDefaultHttpPort = 3355;
/**
 * The whole wait of a UDP request in units of its first retransmission time-out, with the RFC 5389
 * schedule (7 sends, the time-out doubling, 16 time-outs after the last).
 */
constexpr int kUdpTimeoutsPerRequest = 79;

bool parseTimeout(const char* text, std::chrono::milliseconds* timeout)
{
    const std::chrono::milliseconds value =
        vela::utils::parseTimerDuration(QString::fromLocal8Bit(text), std::chrono::milliseconds::zero());
    if (value <= std::chrono::milliseconds::zero())
    {
        std::cerr << "Bad time-out " << text << "\n";
        return false;
    }
    *timeout = value;
    return true;
}

int runDoctor(int argc, char** argv)
{
    QString mediator;
    QString http;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    bool json = false;
    vela::tools::CommandLine commandLine(kUsage);
    commandLine.addOption("--mediator", &mediator);
    commandLine.addOption("--http", &http);
    commandLine.addOption("--timeout", [&timeout](const char* value) { return parseTimeout(value, &timeout); });
    commandLine.addFlag("--json", &json);
    // argv[1] is "doctor".
    if (const auto exitCode = commandLine.parse(argc - 1, argv + 1))
        return *exitCode;
    if (mediator.isEmpty())
        return commandLine.usageError();

    vela::tools::DoctorOptions options;
    options.mediator = SocketAddress(mediator);
    if (options.mediator.port() == 0)
        options.mediator.setPort(kDefaultStunPort);
    options.http = http.isEmpty() ? SocketAddress(options.mediator.address(), kDefaultHttpPort) : SocketAddress(http);
    if (!SocketAddress::isValidText(mediator) || !options.mediator.address().isIpV4()
        || (!http.isEmpty() && (!SocketAddress::isValidText(http) || !options.http.address().isIpV4())))
    {
        std::cerr << "The doctor needs IPv4 addresses: " << mediator.toStdString() << " " << http.toStdString() << "\n";
        return 2;
    }
    options.timeout = timeout;
    vela::utils::log::setMaxLevel(vela::utils::log::Level::warning);

    const vela::tools::DoctorReport report = vela::tools::runDoctor(options);
    if (json)
        std::cout << QJsonDocument(report.toJson()).toJson(QJsonDocument::Indented).toStdString() << std::flush;
    else
        vela::tools::print(report.toText());
    return report.udpMappedAddress ? 0 : 1;
}

using vela::tools::print;

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "doctor")
        return runDoctor(argc, argv);

    QString mediator;
    QByteArray domain;
    QByteArray host;
    QByteArray sessionId;
    bool verbose = false;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    vela::tools::CommandLine commandLine(kUsage);
    commandLine.addOption("--mediator", &mediator);
    commandLine.addOption("--timeout", [&timeout](const char* value) { return parseTimeout(value, &timeout); });
    commandLine.addOption("--domain", &domain);
    commandLine.addOption("--host", &host);
    commandLine.addOption("--session-id", &sessionId);
    commandLine.addFlag("--verbose", &verbose);
    if (const auto exitCode = commandLine.parse(argc, argv))
        return *exitCode;
    if (mediator.isEmpty() || domain.isEmpty() == host.isEmpty())
        return commandLine.usageError();

    vela::hpm::api::MediatorConnector resolver;
    if (!resolver.setMediatorAddress(mediator) || !resolver.udpEndpoint())
    {
        std::cerr << "Bad or unresolvable mediator address " << mediator.toStdString() << "\n";
        return 2;
    }
    vela::utils::log::setMaxLevel(verbose ? vela::utils::log::Level::verbose : vela::utils::log::Level::warning);

    vela::hpm::test::ConnectingPeer peer(*resolver.udpEndpoint());
    peer.setUdpRetransmissionTimeout(std::max(std::chrono::milliseconds(1), timeout / kUdpTimeoutsPerRequest));
    peer.setResponseTimeout(timeout);
    peer.setRendezvousTimeout(timeout);
    peer.setStepHandler(
        [](const vela::hpm::test::ConnectingPeer::Step& step)
        {
            print(QStringLiteral("%1 %2 (%3 ms): %4")
                .arg(step.succeeded ? QStringLiteral("[ ok ]") : QStringLiteral("[fail]"), step.name)
                .arg(static_cast<qint64>(step.duration.count()))
                .arg(step.details));
        });

    if (!domain.isEmpty())
    {
        const auto [resultCode, hostNames] = peer.resolveDomain(domain);
        QStringList names;
        for (const QByteArray& name: hostNames)
            names << QString::fromUtf8(name);
        print(QStringLiteral("%1 resolveDomain %2: %3, %4")
            .arg(resultCode == vela::hpm::api::ResultCode::ok ? QStringLiteral("[ ok ]") : QStringLiteral("[fail]"),
                QString::fromUtf8(domain), vela::hpm::api::toString(resultCode),
                resultCode == vela::hpm::api::ResultCode::networkError
                    ? QStringLiteral("no answer from %1 within %2")
                        .arg(resolver.udpEndpoint()->toString(), vela::utils::durationToString(timeout))
                    : names.isEmpty() ? QStringLiteral("no servers") : names.join(QStringLiteral(", "))));
        if (hostNames.empty())
            return 1;
        host = hostNames.front();
    }

    const vela::hpm::test::ConnectingPeer::Result result = peer.connect(host, sessionId);
    const bool succeeded = result.connectResultCode == vela::hpm::api::ResultCode::ok
        && result.udtConnected && result.tunnelConnectionChosenAnswered
        && result.natTraversalResult == vela::hpm::api::NatTraversalResultCode::ok;
    print(succeeded ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    return succeeded ? 0 : 1;
}
