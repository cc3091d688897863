// server_emulator: plays one listening server of a cloud system against a mediator. It binds its
// HTTP endpoint, listens, answers connection requests with an ack and a UDT rendezvous, and
// prints what happens until Ctrl-C.

#include <signal.h>

#include <cstdio>
#include <iostream>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/hpm/client/mediator_connector.h"
#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "src/test_support/mediaserver_emulator.h"
#include "tools/common/command_line.h"

namespace {

using vela::hpm::MediaServerEmulator;
using Action = MediaServerEmulator::ActionToTake;

constexpr char kUsage[] =
    "Usage: server_emulator --mediator HOST[:PORT] --system SYSTEM_ID --key AUTH_KEY\n"
    "                       [--server-id SERVER_ID] [--public-address HOST[:PORT]] [--action ACTION]\n"
    "                       [--verbose]\n"
    "\n"
    "  --mediator   the mediator's STUN endpoint (TCP and UDP), port 3345 by default\n"
    "  --system     the cloud system the server belongs to\n"
    "  --key        the system's authentication key\n"
    "  --server-id  the server's id (a new uuid by default)\n"
    "  --public-address  where peers reach the HTTP endpoint (port 0 or none: its own port);\n"
    "               without it the loopback endpoint is published to a mediator on loopback only,\n"
    "               and nothing to any other\n"
    "  --action     what to do after the ack: proceedWithConnection (default), sendBadSynAck,\n"
    "               ignoreTunnelConnectionChosen, ignoreSyn, connectWithoutResponses\n"
    "  --verbose    also print the emulator's verbose log\n";

// The comparison is exact, including case. On an unknown name *action keeps its value. An action
// missing from this list cannot be chosen on the command line, even if toString() knows it.
bool parseAction(const QString& text, Action* action)
{
    for (const Action candidate: {Action::connectWithoutResponses, Action::ignoreSyn, Action::sendBadSynAck,
        Action::ignoreTunnelConnectionChosen, Action::proceedWithConnection})
    {
        if (text == vela::hpm::toString(candidate))
        {
            *action = candidate;
            return true;
        }
    }
    return false;
}

using vela::tools::print;

} // namespace

int main(int argc, char** argv)
{
    QString mediator;
    QByteArray systemId;
    QByteArray key;
    QByteArray serverId;
    QString publicAddress;
    Action action = Action::proceedWithConnection;
    bool verbose = false;
    vela::tools::CommandLine commandLine(kUsage);
    commandLine.addOption("--mediator", &mediator);
    commandLine.addOption("--system", &systemId);
    commandLine.addOption("--key", &key);
    commandLine.addOption("--server-id", &serverId);
    commandLine.addOption("--public-address", &publicAddress);
    commandLine.addOption("--action",
        [&action](const char* value)
        {
            if (parseAction(QString::fromLocal8Bit(value), &action))
                return true;
            std::cerr << "Unknown action " << value << "\n";
            return false;
        });
    commandLine.addFlag("--verbose", &verbose);
    if (const auto exitCode = commandLine.parse(argc, argv))
        return *exitCode;
    if (mediator.isEmpty() || systemId.isEmpty() || key.isEmpty())
        return commandLine.usageError();
    if (!publicAddress.isEmpty()
        && (!SocketAddress::isValidText(publicAddress) || !SocketAddress(publicAddress).address().isIpAddress()))
    {
        std::cerr << "Bad public address " << publicAddress.toStdString() << "\n";
        return 2;
    }

    vela::hpm::api::MediatorConnector resolver;
    if (!resolver.setMediatorAddress(mediator) || !resolver.tcpEndpoint())
    {
        std::cerr << "Bad or unresolvable mediator address " << mediator.toStdString() << "\n";
        return 2;
    }
    vela::utils::log::setMaxLevel(verbose ? vela::utils::log::Level::verbose : vela::utils::log::Level::debug);

    // Ctrl-C and SIGTERM end the run; block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    MediaServerEmulator server(
        *resolver.tcpEndpoint(),
        vela::hpm::AbstractCloudDataProvider::System(systemId, key, true),
        serverId);
    server.setOnConnectionRequestedHandler(
        [](vela::hpm::api::ConnectionRequestedEvent event)
        {
            print(QStringLiteral("Connection requested: session %1 from peer %2, UDP endpoints %3")
                .arg(QString::fromUtf8(event.connectSessionId), QString::fromUtf8(event.originatingPeerId),
                    vela::utils::containerString(event.udpEndpointList)));
            return Action::proceedWithConnection;
        });
    server.setConnectionAckResponseHandler(
        [action](vela::hpm::api::ResultCode resultCode)
        {
            print(QStringLiteral("Mediator answered the ack: %1; going on with %2")
                .arg(vela::hpm::api::toString(resultCode), vela::hpm::toString(action)));
            return action;
        });

    if (!publicAddress.isEmpty())
        server.setPublicAddress(SocketAddress(publicAddress));
    if (!server.start(true))
    {
        std::cerr << "Failed to start the HTTP server\n";
        return 1;
    }
    print(QStringLiteral("Server %1, HTTP at %2, mediator %3")
        .arg(QString::fromUtf8(server.fullName()), server.endpoint().toString(),
            resolver.tcpEndpoint()->toString()));

    const vela::hpm::api::ResultCode bindResult = server.bind();
    const std::list<SocketAddress> published = server.publishedEndpoints();
    print(QStringLiteral("bind %1: %2").arg(
        vela::utils::containerString(std::vector<SocketAddress>(published.begin(), published.end())),
        vela::hpm::api::toString(bindResult)));
    const auto [listenResult, listenResponse] = server.listen();
    print(QStringLiteral("listen: %1").arg(vela::hpm::api::toString(listenResult)));
    if (bindResult != vela::hpm::api::ResultCode::ok || listenResult != vela::hpm::api::ResultCode::ok)
        return 1;
    print(QStringLiteral("Listening on TCP from %1, acks go from UDP %2. Ctrl-C stops.")
        .arg(server.mediatorConnectionLocalAddress().toString(), server.udpHolePunchingEndpoint().toString()));

    int received = 0;
    sigwait(&stopSignals, &received);
    print(QStringLiteral("Stopping"));
    return 0;
}
