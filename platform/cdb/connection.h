#pragma once

#include <memory>
#include <string>

#include <QtCore/QUrl>

#include "platform/cdb/system_manager.h"

namespace vela::network::aio { class AioThread; }

namespace vela::cdb::api {

/**
 * A session with the cloud database service: its address (fixed when the factory made it), the
 * credentials, and the managers of its calls. Made by ConnectionFactory::createConnection().
 *
 * Destroying the connection ends every request in flight; their handlers complete with
 * ResultCode::interrupted before the destructor returns (see SystemManager::~SystemManager).
 * Do not destroy the last connection of a destroyed factory from inside one of its handlers: the
 * client thread would have to join itself.
 */
class Connection
{
public:
    Connection(std::shared_ptr<vela::network::aio::AioThread> clientThread, QUrl url);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /**
     * Login and password (UTF-8) of later requests, sent as HTTP Basic credentials. Both empty:
     * requests go without credentials.
     */
    void setCredentials(std::string user, std::string password);

    /** The system calls; owned by the connection. */
    SystemManager* systemManager();

private:
    /** The client thread, shared with the factory and its other connections; destroyed last. */
    std::shared_ptr<vela::network::aio::AioThread> m_clientThread;
    std::unique_ptr<SystemManager> m_systemManager; //< owned; ends its requests when destroyed
};

} // namespace vela::cdb::api
