/*
 * Runs a mediator for a test and equips it with emulated servers. The constructor prepares a data
 * directory and command-line arguments; startAndWaitUntilStarted() launches the mediator and reads
 * back the ports it really got, on which the endpoint getters and the servers depend.
 * beforeModuleCreation() feeds those ports into the arguments again, so a restarted mediator keeps
 * its addresses. Systems are added to a local cloud data provider, which reaches the mediator
 * through a replaced factory function that the destructor puts back.
 */
#include "src/test_support/mediator_functional_test.h"

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

#include "platform/http/http_client.h"
#include "platform/utils/json/kw_json_context.h"
#include "platform/utils/log/log.h"
#include "platform/utils/random.h"
#include "src/http/get_listening_peer_list_handler.h"
#include "src/process/mediator_service.h"

namespace vela::hpm {

namespace {

std::atomic<int> instanceCounter{0};

/**
 * Deletes a directory tree. Not with QDir::removeRecursively(): it makes QObjects (QFile) on the
 * calling thread, which gives a test's main thread Qt thread data that is never freed.
 */
void removeDirectory(const QString& path)
{
    // The error_code overload reports failure instead of throwing, which matters because the
    // destructor calls this. A path that doesn't exist is no error, so the constructor can call it
    // on a fresh name.
    std::error_code errorCode;
    std::filesystem::remove_all(path.toStdString(), errorCode);
    if (errorCode)
        VELA_WARNING(vela::utils::log::Tag::main(), "Failed to delete %1: %2", path, errorCode.message());
}

} // namespace

MediatorFunctionalTest::MediatorFunctionalTest(int flags):
    m_flags(flags)
{
    if (m_flags & initializeSocketGlobals)
    {
        m_peerName = "re";
        m_peerId = vela::utils::KwUuid::createUuid();
    }

    // Process id plus counter keeps fixtures apart, within a process and between parallel ones:
    // the second fixture of process 4711 gets "4711-2". A process id can come round again, so
    // leftovers under that name are deleted first.
    m_dataDir = QDir::homePath() + QLatin1String("/hpm_ut.data/")
        + QString::number(::getpid()) + QLatin1Char('-') + QString::number(++instanceCounter);
    removeDirectory(m_dataDir);
    QDir().mkpath(m_dataDir);

    // Both ports are chosen by the system when the mediator binds them (the mediator finds a TCP
    // port whose UDP twin is free); a restart asks for the same ports again.
    addArg("/path/to/bin");
    addArg("-e");
    addArg("-stun/addrToListenList", SocketAddress::anyPrivateAddress.toString().toLatin1().constData());
    addArg("-http/addrToListenList", SocketAddress::anyPrivateAddress.toString().toLatin1().constData());
    addArg("-log/logLevel", "DEBUG2");
    addArg("-general/dataDir", m_dataDir.toLatin1().constData());

    if (m_flags & useTestCloudDataProvider)
        registerCloudDataProvider(&m_cloudDataProvider);
}

MediatorFunctionalTest::~MediatorFunctionalTest()
{
    // The mediator has to stop before its data directory is deleted and before the provider it may
    // be using is destroyed with this object.
    stop();
    removeDirectory(m_dataDir);
    // The parent folder goes too once no harness uses it (rmdir fails while it is not empty).
    QDir().rmdir(QDir::homePath() + QLatin1String("/hpm_ut.data"));
    if (m_factoryFuncToRestore)
        AbstractCloudDataProviderFactory::setFactoryFunc(std::move(*m_factoryFuncToRestore));
}

bool MediatorFunctionalTest::startAndWaitUntilStarted()
{
    start();
    return waitUntilStarted();
}

bool MediatorFunctionalTest::waitUntilStarted()
{
    if (!base_type::waitUntilStarted())
        return false;

    // The endpoints are copied out so that the module pointer isn't needed after the callback. A
    // null module yields two empty vectors, and a missing endpoint of either kind counts as a
    // failed start.
    const auto endpoints = withModule(
        [](MediatorProcessPublic* module)
        {
            if (!module)
                return std::make_tuple(std::vector<SocketAddress>(), std::vector<SocketAddress>());
            return std::make_tuple(module->impl()->stunEndpoints(), module->impl()->httpEndpoints());
        });
    const std::vector<SocketAddress>& stunEndpoints = std::get<0>(endpoints);
    const std::vector<SocketAddress>& httpEndpoints = std::get<1>(endpoints);
    if (stunEndpoints.empty() || httpEndpoints.empty())
        return false;
    m_stunPort = stunEndpoints.front().port();
    m_httpPort = httpEndpoints.front().port();

    if (m_flags & initializeConnectivity)
    {
        m_mediatorConnector.setMediatorUrl(api::MediatorConnector::makeUrl(stunEndpoint()));
        m_mediatorConnector.enable(true);
    }
    return true;
}

SocketAddress MediatorFunctionalTest::stunEndpoint() const
{
    return SocketAddress(HostAddress::localhost, static_cast<std::uint16_t>(m_stunPort));
}

SocketAddress MediatorFunctionalTest::httpEndpoint() const
{
    return SocketAddress(HostAddress::localhost, static_cast<std::uint16_t>(m_httpPort));
}

std::unique_ptr<api::MediatorClientUdpConnection> MediatorFunctionalTest::clientConnection()
{
    return m_mediatorConnector.clientConnection();
}

std::shared_ptr<api::MediatorServerTcpConnection> MediatorFunctionalTest::systemConnection()
{
    return m_mediatorConnector.systemConnection();
}

void MediatorFunctionalTest::registerCloudDataProvider(AbstractCloudDataProvider* cloudDataProvider)
{
    auto previous = AbstractCloudDataProviderFactory::setFactoryFunc(
        [cloudDataProvider](
            const boost::optional<QUrl>& /*cdbUrl*/,
            const std::string& /*user*/,
            const std::string& /*password*/,
            std::chrono::milliseconds /*updateInterval*/,
            std::chrono::milliseconds /*startTimeout*/) -> std::unique_ptr<AbstractCloudDataProvider>
        {
            // The stub is given a raw pointer, so the provider stays the caller's and has to
            // outlive the mediator that holds the stub.
            return std::make_unique<CloudDataProviderStub>(cloudDataProvider);
        });
    // Only the first replaced function is kept. If provider A is registered and then B, the second
    // call gets A's function back and drops it, so the destructor restores the one in place before
    // the fixture.
    if (!m_factoryFuncToRestore)
        m_factoryFuncToRestore = std::move(previous);
}

AbstractCloudDataProvider::System MediatorFunctionalTest::addRandomSystem()
{
    AbstractCloudDataProvider::System system(
        vela::utils::KwUuid::createUuid().toSimpleByteArray(),
        vela::utils::generateRandomName(16),
        true);
    m_cloudDataProvider.addSystem(system.id, system);
    return system;
}

void MediatorFunctionalTest::addSystem(const AbstractCloudDataProvider::System& system)
{
    m_cloudDataProvider.addSystem(system.id, system);
}

// Needs a started mediator, whose port goes into stunEndpoint(). On failure it returns null, and
// the local unique_ptr destroys the emulator. listen() isn't called here, so a test that wants a
// listening server calls it itself.
std::unique_ptr<MediaServerEmulator> MediatorFunctionalTest::addServer(
    const AbstractCloudDataProvider::System& system,
    QByteArray serverId,
    ServerTweak::Value tweaks)
{
    auto server = std::make_unique<MediaServerEmulator>(stunEndpoint(), system, std::move(serverId));
    if (!server->start(!(tweaks & ServerTweak::noListenToConnect)))
    {
        VELA_ERROR(this, "Failed to start server: %1", server->fullName());
        return nullptr;
    }

    if (!(tweaks & ServerTweak::noBindEndpoint))
    {
        const api::ResultCode resultCode = server->bind();
        if (resultCode != api::ResultCode::ok)
        {
            VELA_ERROR(this, "Failed to bind server: %1, endpoint=%2", server->fullName(), server->endpoint());
            return nullptr;
        }
    }
    return server;
}

std::unique_ptr<MediaServerEmulator> MediatorFunctionalTest::addRandomServer(
    const AbstractCloudDataProvider::System& system,
    boost::optional<vela::utils::KwUuid> serverId,
    ServerTweak::Value tweaks)
{
    const vela::utils::KwUuid id = serverId ? *serverId : vela::utils::KwUuid::createUuid();
    return addServer(system, id.toSimpleByteArray(), tweaks);
}

std::vector<std::unique_ptr<MediaServerEmulator>> MediatorFunctionalTest::addRandomServers(
    const AbstractCloudDataProvider::System& system,
    size_t count,
    ServerTweak::Value tweaks)
{
    std::vector<std::unique_ptr<MediaServerEmulator>> servers;
    for (size_t i = 0; i < count; ++i)
    {
        auto server = addRandomServer(system, boost::none, tweaks);
        // All or nothing: if the third of three servers fails, the first two are destroyed with
        // the vector and the result is empty.
        if (!server)
            return {};
        servers.push_back(std::move(server));
    }
    return servers;
}

std::tuple<int, data::ListeningPeers> MediatorFunctionalTest::getListeningPeers() const
{
    const QUrl url(QStringLiteral("http://%1%2").arg(
        httpEndpoint().toString(), QLatin1String(http::GetListeningPeerListHandler::kHandlerPath)));
    vela_http::HttpClient client;
    const auto response = client.get(url);
    if (!response)
        return std::make_tuple(503, data::ListeningPeers());
    if (response->statusCode != 200)
        return std::make_tuple(response->statusCode, data::ListeningPeers());

    data::ListeningPeers peers;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response->body, &error);
    vela::utils::KwJsonContext context;
    // JSON that isn't an object is handed on as a null value for deserialize() to judge. A body
    // that can't be read still returns 200 with no peers, so an empty list alone doesn't prove
    // that nobody listens.
    if (error.error != QJsonParseError::NoError
        || !data::deserialize(&context, document.isObject() ? QJsonValue(document.object()) : QJsonValue(), &peers))
    {
        return std::make_tuple(200, data::ListeningPeers());
    }
    return std::make_tuple(200, peers);
}

void MediatorFunctionalTest::beforeModuleCreation()
{
    // Removing the old pairs first keeps a restart from passing each option twice. Before the
    // first start both ports are 0 and the system chooses; if waitUntilStarted() then stored 40001
    // for STUN, the next module is asked for 40001, and emulators that hold the old address can
    // still use it.
    removeArgAndValue("-stun/addrToListenList");
    removeArgAndValue("-http/addrToListenList");
    SocketAddress stunEndpoint = SocketAddress::anyPrivateAddress;
    if (m_stunPort != 0)
        stunEndpoint = SocketAddress(stunEndpoint.address(), static_cast<std::uint16_t>(m_stunPort));
    addArg("-stun/addrToListenList", stunEndpoint.toString().toLatin1().constData());
    SocketAddress httpEndpoint = SocketAddress::anyPrivateAddress;
    if (m_httpPort != 0)
        httpEndpoint = SocketAddress(httpEndpoint.address(), static_cast<std::uint16_t>(m_httpPort));
    addArg("-http/addrToListenList", httpEndpoint.toString().toLatin1().constData());
}

} // namespace vela::hpm
