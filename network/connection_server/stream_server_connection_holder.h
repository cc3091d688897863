#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/aio/basic_pollable.h"
#include "platform/utils/assert.h"
#include "platform/utils/mutex.h"
#include "stream_connection_holder.h"

namespace vela::network::server {

/**
 * Owns the live connections of one server. Connections close themselves through
 * closeConnection() on their own threads; destroying the holder stops every remaining connection
 * and waits for closings in progress on other threads. Connections are held with deferred
 * deletion (aio::makeShared()): closeConnection() stops the connection at once and drops the
 * holder's reference, which never destroys the connection inside the call that asked for it,
 * only later, on its own thread.
 */
template<typename Connection>
class StreamServerConnectionHolder: public StreamConnectionHolder<Connection>
{
public:
    StreamServerConnectionHolder() = default;

    ~StreamServerConnectionHolder() override
    {
        closeAllConnectionsSync();
    }

    void closeConnection(SystemError::ErrorCode /*reason*/, Connection* connection) override
    {
        std::shared_ptr<Connection> owned;
        {
            KwMutexLocker lock(&m_mutex);
            auto it = m_connections.find(connection);
            if (it == m_connections.end())
                return;
            owned = std::move(it->second);
            m_connections.erase(it);
            ++m_connectionsBeingClosedCount;
        }

        // Inline on the connection's thread: nothing of it runs once this returns. The delete
        // itself is deferred (aio::DeferredDelete), after the connection's call stack.
        owned->pleaseStopSync();
        owned.reset();

        KwMutexLocker lock(&m_mutex);
        --m_connectionsBeingClosedCount;
        m_cond.wakeAll();
    }

    std::size_t connectionCount() const
    {
        KwMutexLocker lock(&m_mutex);
        return m_connections.size();
    }

protected:
    /**
     * What the destructor does: stops every connection synchronously, drops it and waits for
     * closings in progress on other threads. A server whose class overrides closeConnection or
     * whose connections may call it while the server is destroyed calls this first in its own
     * destructor, so that no connection calls into a half-destroyed object. Idempotent.
     */
    void closeAllConnectionsSync()
    {
        std::map<Connection*, std::shared_ptr<Connection>> connections;
        {
            KwMutexLocker lock(&m_mutex);
            std::swap(connections, m_connections);
        }

        for (auto& entry: connections)
            entry.second->pleaseStopSync();
        connections.clear();

        KwMutexLocker lock(&m_mutex);
        while (m_connectionsBeingClosedCount > 0)
            m_cond.wait(&lock);
    }

    void saveConnection(std::shared_ptr<Connection> connection)
    {
        VELA_ASSERT(aio::isDeletedDeferred(connection), "A connection must be made by aio::makeShared()");
        Connection* key = connection.get();
        KwMutexLocker lock(&m_mutex);
        m_connections.emplace(key, std::move(connection));
    }

private:
    mutable KwMutex m_mutex; //< guards the table and the closing count
    utils::KwWaitCondition m_cond; //< signalled when a closing ends
    int m_connectionsBeingClosedCount = 0; //< closings in progress outside the lock
    std::map<Connection*, std::shared_ptr<Connection>> m_connections; //< the owning references
};

} // namespace vela::network::server
