#pragma once

#include <memory>
#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/utils/abstract_service_settings.h"
#include "platform/utils/service.h"
#include "src/process/shutdown_drain.h"

namespace vela::hpm {

class Controller;
class ListeningPeerPool;
class StunServer;
namespace conf { class Settings; }
namespace http { class Server; }

/**
 * The mediator as a service: serviceMain() composes the components on the settings, runs the main
 * loop until pleaseStop() (or SIGINT/SIGTERM) and tears everything down in the reverse order.
 *
 * A stop by SIGTERM or SIGINT drains first (see ShutdownDrain); pleaseStop() stops at once, and
 * also cuts a drain short. SIGHUP, besides what the service base does, refreshes the system list.
 */
class MediatorProcess: public vela::utils::Service
{
public:
    MediatorProcess(int argc, char** argv);
    ~MediatorProcess() override;

    /**
     * The endpoints the HTTP server listens on, the STUN TCP endpoints, and the registry of
     * servers. Valid from the started event until serviceMain() returns (empty / null outside).
     */
    std::vector<network::SocketAddress> httpEndpoints() const;
    std::vector<network::SocketAddress> stunEndpoints() const;
    ListeningPeerPool* listeningPeerPool() const;

    /** Stops the main loop, or a drain that is running. Any thread. */
    void pleaseStop() override;

protected:
    std::unique_ptr<vela::utils::AbstractServiceSettings> createSettings() override;
    int serviceMain(const vela::utils::AbstractServiceSettings& abstractSettings) override;
    QString reload() override;

private:
    /**
     * Step 6 of serviceMain(): gives the SQLite file (with its -wal, -shm and -journal files and
     * its directory), the data directory and the log files to general/systemUserToRunUnder and
     * switches to that user; throws when either fails.
     */
    void switchToSystemUser(const conf::Settings& settings);

    /** The controller of the running service; not owned, null outside serviceMain(). */
    Controller* m_controller = nullptr;
    /** The STUN server of the running service; not owned, null outside serviceMain(). */
    StunServer* m_stunServer = nullptr;
    /** The HTTP server of the running service; not owned, null outside serviceMain(). */
    http::Server* m_httpServer = nullptr;
    /** The drain of a stop by signal. */
    ShutdownDrain m_drain;
};

} // namespace vela::hpm
