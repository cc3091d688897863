#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/client/mediator_connector.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/uuid.h"
#include "src/cloud/abstract_cloud_data_provider.h"
#include "src/registry/listening_peer.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "src/process/mediator_process_public.h"
#include "src/test_support/mediaserver_emulator.h"
#include "src/test_support/module_launcher.h"

namespace vela::hpm {

/**
 * A whole mediator in the test process, on its own thread, on free local ports, with its own data
 * directory and with cloud systems defined by the test.
 *
 * The data directory is a folder of its own below "~/hpm_ut.data" (one per harness and process),
 * so that test programs running at the same time never delete each other's files.
 *
 * The process connector (clientConnection(), systemConnection()) is the harness's own
 * MediatorConnector: with initializeConnectivity it points at the mediator after each start.
 * initializeSocketGlobals gives the process its own peer identity (name "re", a new uuid, see
 * peerName()/peerId()); the networking layer has no other process-wide state to reset.
 */
class MediatorFunctionalTest:
    public vela::utils::test::ModuleLauncher<MediatorProcessPublic>
{
    using base_type = vela::utils::test::ModuleLauncher<MediatorProcessPublic>;

public:
    enum Flag
    {
        useTestCloudDataProvider = 1,
        initializeSocketGlobals = 2,
        initializeConnectivity = 4,
        allFlags = useTestCloudDataProvider | initializeSocketGlobals | initializeConnectivity,
    };

    struct ServerTweak
    {
        enum Value
        {
            none = 0,
            noBindEndpoint = 1,
            noListenToConnect = 2,
        };
    };


    explicit MediatorFunctionalTest(int flags = allFlags);
    ~MediatorFunctionalTest();

    bool startAndWaitUntilStarted() override;
    bool waitUntilStarted() override;

    SocketAddress stunEndpoint() const;
    SocketAddress httpEndpoint() const;
    QString dataDir() const { return m_dataDir; }

    std::unique_ptr<api::MediatorClientUdpConnection> clientConnection();
    std::shared_ptr<api::MediatorServerTcpConnection> systemConnection();
    api::MediatorConnector& mediatorConnector() { return m_mediatorConnector; }
    const QByteArray& peerName() const { return m_peerName; }
    const vela::utils::KwUuid& peerId() const { return m_peerId; }

    void registerCloudDataProvider(AbstractCloudDataProvider* cloudDataProvider);
    AbstractCloudDataProvider::System addRandomSystem();
    /** Makes a system of another harness known to this one (instances of one cloud). */
    void addSystem(const AbstractCloudDataProvider::System& system);

    std::unique_ptr<MediaServerEmulator> addServer(
        const AbstractCloudDataProvider::System& system,
        QByteArray serverId,
        ServerTweak::Value tweaks = ServerTweak::none);
    std::unique_ptr<MediaServerEmulator> addRandomServer(
        const AbstractCloudDataProvider::System& system,
        boost::optional<vela::utils::KwUuid> serverId = boost::none,
        ServerTweak::Value tweaks = ServerTweak::none);
    std::vector<std::unique_ptr<MediaServerEmulator>> addRandomServers(
        const AbstractCloudDataProvider::System& system,
        size_t count,
        ServerTweak::Value tweaks = ServerTweak::none);

    /** The listening peers report over HTTP: its status (503 when no answer) and content. */
    std::tuple<int, data::ListeningPeers> getListeningPeers() const;

protected:
    void beforeModuleCreation() override;

private:
    const int m_flags; //< constructor flags
    QString m_dataDir; //< the mediator's data directory
    int m_stunPort = 0; //< of the first STUN endpoint, once started
    int m_httpPort = 0; //< of the first HTTP endpoint, once started
    LocalCloudDataProvider m_cloudDataProvider; //< systems the test defines
    boost::optional<AbstractCloudDataProviderFactory::FactoryFunc> m_factoryFuncToRestore; //< before the first registration
    api::MediatorConnector m_mediatorConnector; //< the process connector of the tests
    QByteArray m_peerName; //< own cloud peer name, with initializeSocketGlobals
    vela::utils::KwUuid m_peerId; //< own cloud peer id, with initializeSocketGlobals
};

} // namespace vela::hpm
