// mediator_request: sends signed server requests to a mediator over STUN/TCP and prints the answers.
//
//   mediator_request --mediator 127.0.0.1:3345 --systems-file conf/systems.json
//       --system-id demo-system --server-id server1 --endpoint 192.0.2.1:7001
//       bind listen getConnectionState
//
// The requests go one after the other over one TCP connection (the mediator keeps a server's
// registration for as long as its connection lives). Exit status: 0 when every answer is a success,
// 1 when some answer is an error, 2 for a usage error, 3 when the mediator could not be reached or
// did not answer.

#include <cstdio>
#include <vector>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include "platform/cdb/system_list_parser.h"
#include "platform/stun/header.h"
#include "tools/mediator_request/response_printer.h"
#include "tools/mediator_request/signed_request.h"
#include "tools/mediator_request/stun_tcp_client.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;

void printLine(const QString& text, FILE* stream = stdout)
{
    // The text is converted to the local 8-bit encoding, as the terminal expects; the temporary
    // array lives until fprintf returns.
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

// Returns the exit code so that a failed check in main() can report and leave in one statement.
int usageError(const QString& text)
{
    printLine(QStringLiteral("mediator_request: %1 (see --help)").arg(text), stderr);
    return kExitUsage;
}

/** The key of `systemId` from a system list file (the cloud database's JSON format). */
bool keyFromSystemsFile(const QString& path, const QByteArray& systemId, QByteArray* key, QString* errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        *errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    std::vector<vela::cdb::api::SystemData> systems;
    QString parseError;
    // Reads at most one byte more than the limit. This bounds memory use, and a file that is too
    // long reaches the parser with kMaxDocumentSize + 1 bytes instead of being cut to a length
    // that looks acceptable.
    if (!vela::cdb::api::SystemListParser::parse(
        file.read(vela::cdb::api::SystemListParser::kMaxDocumentSize + 1), &systems, &parseError))
    {
        *errorText = QStringLiteral("%1 is not a valid system list: %2").arg(path, parseError);
        return false;
    }
    // The first entry with this id wins, and a later duplicate is not looked at. The comparison is
    // exact, including case.
    for (const auto& system: systems)
    {
        if (QByteArray::fromStdString(system.id) == systemId)
        {
            *key = QByteArray::fromStdString(system.authKey);
            return true;
        }
    }
    *errorText = QStringLiteral("system %1 is not in %2").arg(QString::fromUtf8(systemId), path);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before QCoreApplication::arguments() is called below.
    const QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mediator_request"));
    const QStringList arguments = QCoreApplication::arguments();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends server requests signed with a cloud system's key (SystemId, ServerId, USERNAME and "
        "MESSAGE-INTEGRITY) to a mediator over TCP and prints every answer: result code, error "
        "and attributes."));
    const QCommandLineOption helpOption({"h", "help"}, "Shows this help.");
    const QCommandLineOption mediatorOption({"m", "mediator"},
        "STUN endpoint of the mediator (default 127.0.0.1:3345).", "host:port", "127.0.0.1:3345");
    const QCommandLineOption systemIdOption({"s", "system-id"}, "The cloud system id (required).", "id");
    const QCommandLineOption serverIdOption({"S", "server-id"},
        "The server id within the system (default mediator_request).", "id", "mediator_request");
    const QCommandLineOption keyOption({"k", "key"},
        "The system's authentication key (visible to other local users; prefer --key-file).", "key");
    const QCommandLineOption keyFileOption("key-file", "A file whose first line is the key.", "path");
    const QCommandLineOption systemsFileOption("systems-file",
        "A system list in the cloud database's JSON format (e.g. conf/systems.json); the key of "
        "--system-id is taken from it.", "path");
    const QCommandLineOption unsignedOption("unsigned",
        "Sends no MESSAGE-INTEGRITY (for a mediator running without the cloud).");
    const QCommandLineOption omitSystemIdOption("omit-system-id", "Leaves the SystemId attribute out.");
    const QCommandLineOption endpointOption({"e", "endpoint"},
        "An endpoint that bind registers (repeatable).", "host:port");
    const QCommandLineOption timeoutOption({"t", "timeout"},
        "Seconds to wait for the connection and for each answer (default 10).", "seconds", "10");
    parser.addOptions({helpOption, mediatorOption, systemIdOption, serverIdOption, keyOption,
        keyFileOption, systemsFileOption, unsignedOption, omitSystemIdOption, endpointOption, timeoutOption});
    parser.addPositionalArgument(QStringLiteral("request"),
        QStringLiteral("bind, listen or getConnectionState; several are sent in order over one connection."),
        QStringLiteral("request..."));

    // Unlike QCommandLineParser::process(), parse() does not end the program by itself, so a bad
    // option can be reported with this tool's own exit code 2.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Tested before the required options, so that --help works alone. The option was added by
    // hand, so the parser does not act on it.
    if (parser.isSet(helpOption))
    {
        printLine(parser.helpText());
        return kExitOk;
    }

    // All names are translated before anything is sent: with "bind listen foo" the run ends with a
    // usage error and neither bind nor listen reaches the mediator.
    std::vector<vela::hpm::api::MethodType> methods;
    for (const auto& name: parser.positionalArguments())
    {
        const auto method = vela::tools::SignedRequest::methodFromName(name);
        if (!method)
            return usageError(QStringLiteral("unknown request \"%1\"").arg(name));
        methods.push_back(*method);
    }
    if (methods.empty())
        return usageError(QStringLiteral("no request given"));

    // Needed even with --omit-system-id, which is only passed on to the request; the lookup in the
    // systems file uses the id too.
    const QByteArray systemId = parser.value(systemIdOption).toUtf8();
    if (systemId.isEmpty())
        return usageError(QStringLiteral("--system-id is required"));

    // Counts the ways a key was given. None gives 0, and --key together with --unsigned gives 2;
    // both are refused, so the branches below never have to choose between two sources.
    const int keySources = (parser.isSet(keyOption) ? 1 : 0) + (parser.isSet(keyFileOption) ? 1 : 0)
        + (parser.isSet(systemsFileOption) ? 1 : 0) + (parser.isSet(unsignedOption) ? 1 : 0);
    if (keySources != 1)
        return usageError(QStringLiteral("give exactly one of --key, --key-file, --systems-file and --unsigned"));

    QByteArray key;
    if (parser.isSet(keyOption))
    {
        key = parser.value(keyOption).toUtf8();
    }
    else if (parser.isSet(keyFileOption))
    {
        QFile file(parser.value(keyFileOption));
        if (!file.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Only the first line counts, and trimmed() removes its line ending along with surrounding
        // blanks. An empty file gives an empty key, which the check below refuses.
        key = file.readLine().trimmed();
    }
    else if (parser.isSet(systemsFileOption))
    {
        QString errorText;
        if (!keyFromSystemsFile(parser.value(systemsFileOption), systemId, &key, &errorText))
            return usageError(errorText);
    }
    // An empty key is accepted only with --unsigned, where none of the branches above fills it.
    // This one check covers all three key sources, including a system listed with an empty key.
    if (!parser.isSet(unsignedOption) && key.isEmpty())
        return usageError(QStringLiteral("the key is empty"));

    std::vector<SocketAddress> endpoints;
    for (const auto& text: parser.values(endpointOption))
    {
        // Checked before the address is built, so that one bad --endpoint stops the run before
        // connecting.
        if (!SocketAddress::isValidText(text))
            return usageError(QStringLiteral("\"%1\" is not an endpoint host:port").arg(text));
        endpoints.emplace_back(text);
    }

    bool timeoutOk = false;
    const int timeoutSeconds = parser.value(timeoutOption).toInt(&timeoutOk);
    // toInt() reports failure through timeoutOk, so "10s" is refused there, while "0" and "-5"
    // parse and are refused by the range test.
    if (!timeoutOk || timeoutSeconds <= 0)
        return usageError(QStringLiteral("the timeout must be a positive number of seconds"));
    // This limit applies to the connection and to each answer separately, not to the whole run:
    // with the default of 10 seconds and three requests, the waits can add up to about 40 seconds.
    const std::chrono::milliseconds timeout = std::chrono::seconds(timeoutSeconds);

    const QString mediatorText = parser.value(mediatorOption);
    if (!SocketAddress::isValidText(mediatorText))
        return usageError(QStringLiteral("\"%1\" is not an endpoint host:port").arg(mediatorText));
    const SocketAddress mediator(mediatorText);

    // One client serves the whole loop, so all requests share a connection that stays open until
    // main() returns; a getConnectionState after listen is therefore asked while the listening
    // connection still exists.
    vela::tools::StunTcpClient client;
    if (!client.connect(mediator, timeout))
    {
        printLine(QStringLiteral("mediator_request: %1").arg(client.errorText()), stderr);
        return kExitNoAnswer;
    }
    printLine(QStringLiteral("Connected to %1 from %2").arg(mediator.toString(), client.localAddress().toString()));

    // Changes only from success to error, so an error answer to the first request still decides
    // the exit status when the later ones succeed.
    int exitCode = kExitOk;
    for (const auto method: methods)
    {
        vela::tools::SignedRequest request;
        // Only the method differs between requests; identity, key and endpoints are the same in
        // each one.
        request.method = method;
        request.systemId = systemId;
        request.serverId = parser.value(serverIdOption).toUtf8();
        request.authKey = key;
        request.endpoints = endpoints;
        request.omitSystemId = parser.isSet(omitSystemIdOption);

        const QString name = vela::tools::SignedRequest::methodName(method);
        const auto response = client.request(request.toMessage(), timeout);
        // A missing answer ends the run with 3, even if an earlier answer was an error, and the
        // remaining requests are not sent.
        if (!response)
        {
            printLine(QStringLiteral("%1: %2").arg(name, client.errorText()), stderr);
            return kExitNoAnswer;
        }
        printLine(vela::tools::ResponsePrinter::toText(name, *response));
        // An error answer does not stop the loop, so the following requests are still sent and
        // printed.
        if (response->header.messageClass != vela::stun::MessageClass::successResponse)
            exitCode = kExitErrorAnswer;
    }
    return exitCode;
}
