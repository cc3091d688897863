#include "mediator_service.h"

#include <stdexcept>

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include "platform/utils/current_process.h"
#include "platform/utils/log/log.h"
#include "platform/utils/timer_manager.h"
#include "src/process/controller.h"
#include "src/process/memory_trimmer.h"
#include "src/http/http_server.h"
#include "src/http/statistics_routes.h"
#include "src/metrics/service_status.h"
#include "src/process/libconnection_mediator_app_info.h"
#include "src/process/settings.h"
#include "src/process/stun_server.h"

namespace vela::hpm {

namespace {

/**
 * Clears the process-wide timer manager registration when it still points at the manager of this
 * serviceMain(); declared right after that manager, so it runs just before the manager goes.
 */
class TimerManagerRegistration
{
public:
    explicit TimerManagerRegistration(vela::utils::AbstractTimerManager* manager):
        m_manager(manager),
        m_registered(vela::utils::TimerManager::setInstanceIfNone(manager))
    {
    }

    ~TimerManagerRegistration()
    {
        if (m_registered)
            vela::utils::TimerManager::clearInstanceIf(m_manager);
    }

    TimerManagerRegistration(const TimerManagerRegistration&) = delete;
    TimerManagerRegistration& operator=(const TimerManagerRegistration&) = delete;

private:
    /** The manager built by serviceMain(); not owned. */
    vela::utils::AbstractTimerManager* const m_manager;
    /** Whether it became the singleton (false when another one was registered already). */
    const bool m_registered;
};

/**
 * Publishes a component of serviceMain() in the process for the accessors, and takes it back
 * (null) just before the component is destroyed.
 */
template<typename Component>
class ComponentPointer
{
public:
    ComponentPointer(Component** slot, Component* component): m_slot(slot) { *m_slot = component; }
    ~ComponentPointer() { *m_slot = nullptr; }

    ComponentPointer(const ComponentPointer&) = delete;
    ComponentPointer& operator=(const ComponentPointer&) = delete;

private:
    /** The member of the process that points at the component; not owned. */
    Component** const m_slot;
};

/**
 * Takes every component back from the service status (null) when it goes, before the HTTP server
 * and the controller are destroyed.
 */
class ServiceStatusComponents
{
public:
    explicit ServiceStatusComponents(ServiceStatus* status): m_status(status) {}

    ~ServiceStatusComponents()
    {
        m_status->setHttpServer(nullptr);
        m_status->setController(nullptr);
        m_status->setStunServer(nullptr);
    }

    ServiceStatusComponents(const ServiceStatusComponents&) = delete;
    ServiceStatusComponents& operator=(const ServiceStatusComponents&) = delete;

private:
    /** Outlives this object; not owned. */
    ServiceStatus* const m_status;
};

} // namespace

MediatorProcess::MediatorProcess(int argc, char** argv):
    vela::utils::Service(argc, argv, KwLibConnectionMediatorAppInfo::applicationDisplayName())
{
}

MediatorProcess::~MediatorProcess() = default;

std::vector<network::SocketAddress> MediatorProcess::httpEndpoints() const
{
    return m_httpServer ? m_httpServer->endpoints() : std::vector<network::SocketAddress>();
}

std::vector<network::SocketAddress> MediatorProcess::stunEndpoints() const
{
    return m_stunServer ? m_stunServer->endpoints() : std::vector<network::SocketAddress>();
}

ListeningPeerPool* MediatorProcess::listeningPeerPool() const
{
    return m_controller ? &m_controller->listeningPeerPool() : nullptr;
}

void MediatorProcess::switchToSystemUser(const conf::Settings& settings)
{
    QStringList directories;
    QStringList files;
    const auto& db = settings.dbConnectionOptions();
    if (db.driverType == vela::utils::db::RdbmsDriverType::sqlite && !db.dbName.isEmpty())
    {
        const QString file = QFileInfo(db.sqliteFilePath()).absoluteFilePath();
        directories.append(QFileInfo(file).absolutePath());
        // SQLite keeps its write-ahead log and shared memory (or a rollback journal) beside the file.
        for (const char* suffix: {"", "-wal", "-shm", "-journal"})
            files.append(file + QLatin1String(suffix));
    }
    runAsUser(settings.general().systemUserToRunUnder, settings, directories, files);
}

void MediatorProcess::pleaseStop()
{
    vela::utils::Service::pleaseStop();
    m_drain.interrupt();
}

QString MediatorProcess::reload()
{
    // On the thread of serviceMain(), inside the main loop: the controller exists.
    if (!m_controller)
        return QString();
    return m_controller->refreshCloudData()
        ? QStringLiteral("system list refresh started")
        : QStringLiteral("no cloud: no system list to refresh");
}

std::unique_ptr<vela::utils::AbstractServiceSettings> MediatorProcess::createSettings()
{
    return std::make_unique<conf::Settings>();
}

int MediatorProcess::serviceMain(const vela::utils::AbstractServiceSettings& abstractSettings)
{
    const auto& settings = static_cast<const conf::Settings&>(abstractSettings);

    // A user that does not exist is known before anything is bound or opened.
    const QString systemUser = settings.general().systemUserToRunUnder;
    if (!systemUser.isEmpty())
    {
        QString errorText;
        if (!vela::utils::CurrentProcess::findUser(systemUser, &errorText))
        {
            throw std::runtime_error(QStringLiteral("Cannot run as user %1 (general/systemUserToRunUnder): %2")
                .arg(systemUser, errorText).toStdString());
        }
    }

    // Step 1: the process-wide timer manager (registered only when no other one is).
    vela::utils::StandaloneTimerManager timerManager;
    const TimerManagerRegistration timerManagerRegistration(&timerManager);

    // Free heap memory goes back to the system once a load has passed.
    const MemoryTrimmer memoryTrimmer(
        settings.general().memoryTrimInterval, settings.general().memoryTrimMinFree);

    // What /health, /ready and /metrics show; its HTTP handlers may outlive this function's
    // components, which are taken back from it before they go.
    const auto status = std::make_shared<ServiceStatus>();

    // Step 2: the STUN server; its constructor binds every STUN TCP and UDP endpoint.
    auto stunServer = std::make_unique<StunServer>(settings);
    const ComponentPointer<StunServer> stunServerPointer(&m_stunServer, stunServer.get());
    status->setStunServer(stunServer.get());

    // Step 3: the controller, which registers its handlers in the STUN dispatcher.
    // In a cluster, the default instance id names the STUN port that was bound.
    const auto boundStun = stunServer->endpoints();
    Controller controller(settings, &stunServer->dispatcher(),
        settings.cluster().withBoundStunPort(boundStun.empty() ? 0 : boundStun.front().port()));
    const ComponentPointer<Controller> controllerPointer(&m_controller, &controller);
    status->setController(&controller);

    // Step 4: the HTTP server; its constructor binds the HTTP endpoints.
    http::Server httpServer(settings, controller.listeningPeerRegistrator());
    const ComponentPointer<http::Server> httpServerPointer(&m_httpServer, &httpServer);
    http::registerStatisticsRoutes(&httpServer, settings, controller, status);
    status->setHttpServer(&httpServer);
    httpServer.registerServiceStatus(status);
    // The HTTP server's connections go with it, but a request being served may still hold the
    // status: the components leave it first, in the reverse order.
    const ServiceStatusComponents statusComponents(status.get());

    int result = 0;
    try
    {
        // Step 5: the STUN tunnel in the HTTP dispatcher.
        stunServer->initializeHttpTunnelling(&httpServer);

        // Step 6: the system user, after every socket is bound and before any listens. What
        // was created as root so far (data and log directories, log files, the SQLite file) is
        // given to the user first; a failure ends start-up, since the service could not write.
        switchToSystemUser(settings);

        // Steps 7 and 8.
        stunServer->listen();
        httpServer.listen();

        // Step 9: the main loop, until pleaseStop().
        status->setListening(true);
        status->setMainLoopRunning(true);
        result = runMainLoop();
        status->setMainLoopRunning(false);
        status->setListening(false);
    }
    catch (...)
    {
        status->setMainLoopRunning(false);
        status->setListening(false);
        // A listener may have served requests already: stop as on the normal path, so that no
        // connection outlives the controller it calls into.
        stunServer->stopAcceptingNewRequests();
        controller.stop();
        m_stunServer = nullptr;
        status->setStunServer(nullptr);
        stunServer.reset();
        throw;
    }

    // A stop by signal lets the running sessions end first.
    if (isStoppedBySignal())
        m_drain.run(settings, stunServer.get(), &httpServer, &controller, isStopRequested());

    // Steps 10 to 12: no new request, no connect session, no STUN connection.
    stunServer->stopAcceptingNewRequests();
    controller.stop();
    m_stunServer = nullptr;
    status->setStunServer(nullptr);
    stunServer.reset();

    // Step 13.
    VELA_ALWAYS(this, "%1 is stopped", KwLibConnectionMediatorAppInfo::applicationDisplayName());

    // Step 14: leaving the scope destroys the http::Server, the Controller, the timer manager
    // registration and the timer manager, in that order.
    // Step 15.
    return result;
}

} // namespace vela::hpm
