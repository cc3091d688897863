#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include "platform/socket/socket_address.h"
#include "src/process/mediator_process_public.h"

namespace vela::hpm::test {

/**
 * The whole mediator, run from exec() on a thread of its own, on loopback ports chosen by the
 * system, without the cloud, with its own data directory.
 */
class MediatorRunner
{
public:
    /** `extraArgs`: more "-key value" pairs. */
    explicit MediatorRunner(std::vector<std::string> extraArgs = {});
    ~MediatorRunner();

    MediatorRunner(const MediatorRunner&) = delete;
    MediatorRunner& operator=(const MediatorRunner&) = delete;

    /** Starts exec() and waits for the started event; true when the mediator runs. */
    bool start();
    /** pleaseStop() and waits for exec() to return; gives its result. */
    int stop();

    /** The first STUN endpoint (TCP and UDP), on 127.0.0.1. */
    SocketAddress stunEndpoint() const { return m_stunEndpoint; }
    /** The first HTTP endpoint, on 127.0.0.1. */
    SocketAddress httpEndpoint() const { return m_httpEndpoint; }

    QString dataDir() const { return m_dataDir.path(); }
    /** The statistics database file. */
    QString statisticsDatabasePath() const;

    MediatorProcessPublic& process() { return *m_process; }

private:
    QTemporaryDir m_dataDir; //< removed with the runner
    std::vector<std::string> m_args; //< the command line texts
    std::vector<char*> m_argv; //< pointers into m_args
    std::unique_ptr<MediatorProcessPublic> m_process; //< the mediator
    std::future<int> m_exec; //< exec() running on its own thread
    SocketAddress m_stunEndpoint; //< read at start
    SocketAddress m_httpEndpoint; //< read at start
};

} // namespace vela::hpm::test
