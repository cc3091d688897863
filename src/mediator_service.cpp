#include "mediator_service.h"

#include "platform/utils/current_process.h"
#include "platform/utils/log/log.h"
#include "platform/utils/timer_manager.h"
#include "src/libconnection_mediator_app_info.h"
#include "src/settings.h"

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

} // namespace

MediatorProcess::MediatorProcess(int argc, char** argv):
    vela::utils::Service(argc, argv, KwLibConnectionMediatorAppInfo::applicationDisplayName())
{
}

MediatorProcess::~MediatorProcess() = default;

std::unique_ptr<vela::utils::AbstractServiceSettings> MediatorProcess::createSettings()
{
    return std::make_unique<conf::Settings>();
}

int MediatorProcess::serviceMain(const vela::utils::AbstractServiceSettings& abstractSettings)
{
    const auto& settings = static_cast<const conf::Settings&>(abstractSettings);

    // Step 1: the process-wide timer manager (registered only when no other one is).
    vela::utils::StandaloneTimerManager timerManager;
    const TimerManagerRegistration timerManagerRegistration(&timerManager);

    // Step 2 (to come): the StunServer on the settings, owned by a local unique_ptr; its
    //   constructor binds every STUN TCP and UDP endpoint.
    // Step 3 (to come): the Controller on the stack, with the settings and the StunServer's
    //   dispatcher.
    // Step 4 (to come): the http::Server on the stack, with the settings and the controller's
    //   peer registrator; its constructor binds the HTTP endpoints.
    // Step 5 (to come): StunServer::initializeHttpTunnelling(&httpServer).

    // Step 6: the system user, after every socket is bound and before any listens. Its result is
    // deliberately ignored: changeUser() logs a failure and the service goes on.
    vela::utils::CurrentProcess::changeUser(settings.general().systemUserToRunUnder);

    // Step 7 (to come): StunServer::listen().
    // Step 8 (to come): http::Server::listen().

    // Step 9: the main loop, until pleaseStop().
    const int result = runMainLoop();

    // Step 10 (to come): StunServer::stopAcceptingNewRequests().
    // Step 11 (to come): Controller::stop().
    // Step 12 (to come): destroy the StunServer (reset its unique_ptr).

    // Step 13.
    VELA_ALWAYS(this, "%1 is stopped", KwLibConnectionMediatorAppInfo::applicationDisplayName());

    // Step 14: leaving the scope destroys the http::Server, the Controller, the timer manager
    // registration and the timer manager, in that order.
    // Step 15.
    return result;
}

} // namespace vela::hpm
