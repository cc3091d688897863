#include "platform/cdb/connection.h"

#include "platform/aio/aio_thread.h"

namespace vela::cdb::api {

Connection::Connection(std::shared_ptr<vela::network::aio::AioThread> clientThread, QUrl url):
    m_clientThread(std::move(clientThread)),
    m_systemManager(std::make_unique<SystemManager>(m_clientThread.get(), std::move(url)))
{
}

Connection::~Connection()
{
    // Destroyed first, while the thread it got as a raw pointer is still held.
    m_systemManager.reset();
}

void Connection::setCredentials(std::string user, std::string password)
{
    m_systemManager->setCredentials(std::move(user), std::move(password));
}

SystemManager* Connection::systemManager()
{
    return m_systemManager.get();
}

} // namespace vela::cdb::api
