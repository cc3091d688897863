// mediator_client: reaches a server through a mediator as a connecting client would: resolves a
// domain (system id) or takes a host name, sends connect over UDP, meets the server in a UDT
// rendezvous, exchanges the hole-punching SYN and tunnel-connection-chosen over STUN and reports
// the outcome with connectionResult. Each step is printed with its duration.

#include <iostream>

#include <QtCore/QString>

#include "platform/hpm/api/result_code.h"
#include "platform/hpm/client/mediator_connector.h"
#include "platform/utils/log/log.h"
#include "src/test_support/connecting_peer.h"
#include "tools/common/command_line.h"

namespace {

// CommandLine keeps only the pointer to this text, so it needs static storage.
constexpr char kUsage[] =
    "Usage: mediator_client --mediator HOST[:PORT] (--domain SYSTEM_ID | --host SERVER_ID.SYSTEM_ID)\n"
    "                       [--session-id ID] [--verbose]\n"
    "\n"
    "  --mediator    the mediator's STUN endpoint (UDP), port 3345 by default\n"
    "  --domain      resolve the system's servers and connect to the first one\n"
    "  --host        connect to this server\n"
    "  --session-id  the connect session id (a new uuid by default)\n"
    "  --verbose     print the client side's log as well\n";

using vela::tools::print;

} // namespace

int main(int argc, char** argv)
{
    QString mediator;
    QByteArray domain;
    QByteArray host;
    QByteArray sessionId;
    bool verbose = false;
    vela::tools::CommandLine commandLine(kUsage);
    commandLine.addOption("--mediator", &mediator);
    commandLine.addOption("--domain", &domain);
    commandLine.addOption("--host", &host);
    commandLine.addOption("--session-id", &sessionId);
    commandLine.addFlag("--verbose", &verbose);
    // The test is whether a code is present, not whether it is nonzero: after --help the optional
    // holds 0 and the tool still ends here.
    if (const auto exitCode = commandLine.parse(argc, argv))
        return *exitCode;
    // The two isEmpty() results are equal when both options are missing and when both are given,
    // so this accepts exactly one of --domain and --host.
    if (mediator.isEmpty() || domain.isEmpty() == host.isEmpty())
        return commandLine.usageError();

    vela::hpm::api::MediatorConnector resolver;
    // The resolver only turns the text into a UDP endpoint. The second test covers an address that
    // was accepted but gave no endpoint, which is dereferenced below.
    if (!resolver.setMediatorAddress(mediator) || !resolver.udpEndpoint())
    {
        std::cerr << "Bad or unresolvable mediator address " << mediator.toStdString() << "\n";
        return 2;
    }
    vela::utils::log::setMaxLevel(verbose ? vela::utils::log::Level::verbose : vela::utils::log::Level::warning);

    vela::hpm::test::ConnectingPeer peer(*resolver.udpEndpoint());
    // Installed before the first operation, so that the steps of resolveDomain() are reported as
    // well as those of connect().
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
                names.isEmpty() ? QStringLiteral("no servers") : names.join(QStringLiteral(", "))));
        // The list decides here, not the result code: without a name there is nothing to connect
        // to.
        if (hostNames.empty())
            return 1;
        // From here on both modes are alike; host was empty until now, since --domain excludes
        // --host.
        host = hostNames.front();
    }

    const vela::hpm::test::ConnectingPeer::Result result = peer.connect(host, sessionId);
    // All four outcomes must hold. If the connect request is answered with ok but the UDT
    // connection fails, the tool prints "Not connected" and returns 1.
    const bool succeeded = result.connectResultCode == vela::hpm::api::ResultCode::ok
        && result.udtConnected && result.tunnelConnectionChosenAnswered
        && result.natTraversalResult == vela::hpm::api::NatTraversalResultCode::ok;
    print(succeeded ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    // A failed attempt gives 1, which scripts can tell from the 2 of a bad command line or
    // mediator address.
    return succeeded ? 0 : 1;
}
