#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/optional.hpp>

#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/socket/abstract_stream_server_socket.h"
#include "platform/socket/keep_alive_options.h"
#include "platform/socket/nat_traversal_support.h"
#include "platform/socket/socket_factory.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"
#include "platform/utils/mutex.h"
#include "stream_connection_limits.h"
#include "stream_server_connection_holder.h"

namespace vela::network::server {

/**
 * One listening TCP socket: accepts connections, applies keep-alive, the inactivity timeout and
 * the stream limits, has `CustomServer` create the connection object and keeps it.
 *
 * The next accept is armed before the accepted socket is looked at, except when accepting failed
 * for want of resources (descriptors, buffers, memory): then accepting pauses, 10 ms at first and
 * twice as long after each further such failure up to 1 s, and goes on by itself; the pending
 * connections wait in the backlog meanwhile. Such an episode is logged once when it starts and
 * once, with the number of failures, when a connection is accepted again.
 *
 * With a limit of connections per source address, a connection beyond it is closed at once.
 */
template<typename CustomServer, typename Connection>
class StreamSocketServer:
    public StreamServerConnectionHolder<Connection>,
    public aio::BasicPollable
{
public:
    static constexpr std::chrono::milliseconds kFirstAcceptBackOff{10};
    static constexpr std::chrono::milliseconds kMaxAcceptBackOff{1000};

    StreamSocketServer(bool sslRequired, NatTraversalSupport natTraversalSupport):
        m_serverSocket(SocketFactory::createStreamServerSocket(sslRequired, natTraversalSupport)),
        m_acceptRetryTimer(getAioThread())
    {
        bindToAioThread(getAioThread());
    }

    ~StreamSocketServer() override
    {
        pleaseStopSync();
        // Close handlers of the connections reach the per-address table of this object.
        this->closeAllConnectionsSync();
        m_connectionInactivityTimeout = boost::none;
        m_keepAliveOptions = boost::none;
        m_serverSocket.reset();
    }

    void bindToAioThread(aio::AbstractAioThread* aioThread) override
    {
        aio::BasicPollable::bindToAioThread(aioThread);
        if (m_serverSocket)
            m_serverSocket->bindToAioThread(aioThread);
        m_acceptRetryTimer.bindToAioThread(aioThread);
    }

    bool bind(const SocketAddress& localAddress)
    {
        return m_serverSocket->setRecvTimeout(0)
            && m_serverSocket->setReuseAddrFlag(true)
            && m_serverSocket->bind(localAddress);
    }

    bool listen(int backlog)
    {
        if (!m_serverSocket->setNonBlockingMode(true) || !m_serverSocket->listen(backlog))
            return false;
        armAccept();
        return true;
    }

    SocketAddress getLocalAddress() const
    {
        return m_serverSocket ? m_serverSocket->getLocalAddress() : SocketAddress();
    }

    void setConnectionInactivityTimeout(boost::optional<std::chrono::milliseconds> value)
    {
        m_connectionInactivityTimeout = value;
    }

    void setKeepAliveOptions(boost::optional<KeepAliveOptions> value)
    {
        m_keepAliveOptions = value;
    }

    /** Limits given to each connection accepted afterwards. Set before listen(). */
    void setStreamLimits(const StreamConnectionLimits& limits) { m_streamLimits = limits; }
    const StreamConnectionLimits& streamLimits() const { return m_streamLimits; }

    /** Connections from one source address (any port) at most; 0: no limit. Set before listen(). */
    void setMaxConnectionsPerAddress(std::size_t value) { m_maxConnectionsPerAddress = value; }

    /** Times accepting paused after failing for want of resources. Any thread. */
    std::uint64_t acceptBackOffCount() const { return m_acceptBackOffCount.load(); }

    /** Connections closed at once for being over the limit of their source address. Any thread. */
    std::uint64_t rejectedByAddressLimitCount() const { return m_rejectedByAddressLimit.load(); }

    /** What the connections of this server did about their limits. Any thread. */
    const StreamConnectionCounters& connectionCounters() const { return m_counters; }

    /** Accept completion. */
    void newConnectionAccepted(
        SystemError::ErrorCode errorCode, std::unique_ptr<AbstractStreamSocket> socket)
    {
        if (errorCode == SystemError::interrupted)
            return; //< the server stops: accepting ends here
        if (errorCode != SystemError::noError && isOutOfResources(errorCode))
        {
            backOff(errorCode);
            return;
        }

        armAccept();

        if (errorCode != SystemError::noError)
        {
            VELA_WARNING(this, "Accept has failed: %1", SystemError::toString(errorCode));
            return;
        }

        endBackOffEpisodeIfAny();

        QString sourceKey;
        if (m_maxConnectionsPerAddress > 0)
        {
            sourceKey = socket->getForeignAddress().address().toString();
            if (!takeAddressSlot(sourceKey))
            {
                ++m_rejectedByAddressLimit;
                VELA_DEBUG(this, "Closing connection from %1: more than %2 connections from it",
                    socket->getForeignAddress(), (qint64) m_maxConnectionsPerAddress);
                socket->pleaseStopSync();
                return;
            }
        }

        if (m_keepAliveOptions)
        {
            const bool isKeepAliveSet = socket->setKeepAlive(m_keepAliveOptions);
            VELA_ASSERT(isKeepAliveSet, SystemError::getLastOSErrorText());
        }

        std::shared_ptr<Connection> connection = createConnection(std::move(socket));
        Connection* connectionPtr = connection.get();
        connectionPtr->setStreamLimits(m_streamLimits);
        connectionPtr->setCounters(&m_counters);
        if (!sourceKey.isEmpty())
        {
            // Not reading yet: nothing runs on the connection's thread so far. First, so that
            // the address has its slot back when anyone hears of the closing.
            connectionPtr->registerCloseHandlerFirst(
                [this, sourceKey]() { releaseAddressSlot(sourceKey); });
        }
        // The connection goes into the table before it starts reading: its first read may
        // fail on another thread at once, and a closing connection must find itself there.
        this->saveConnection(std::move(connection));
        connectionPtr->startReadingConnection(m_connectionInactivityTimeout);
    }

protected:
    /** Makes the connection object, owned with deferred deletion (aio::makeShared()). */
    virtual std::shared_ptr<Connection> createConnection(
        std::unique_ptr<AbstractStreamSocket> streamSocket) = 0;

    void stopWhileInAioThread() override
    {
        m_acceptRetryTimer.pleaseStopSync();
        if (m_acceptFailuresInEpisode > 0)
        {
            VELA_WARNING(this, "Accept has failed %1 times for want of resources; "
                "stopping while still backing off", (qint64) m_acceptFailuresInEpisode);
            m_acceptFailuresInEpisode = 0;
        }
        m_serverSocket.reset();
    }

private:
    static bool isOutOfResources(SystemError::ErrorCode errorCode)
    {
        return errorCode == EMFILE || errorCode == ENFILE || errorCode == ENOBUFS
            || errorCode == ENOMEM;
    }

    void armAccept()
    {
        m_serverSocket->acceptAsync(
            [this](SystemError::ErrorCode errorCode, std::unique_ptr<AbstractStreamSocket> socket)
            {
                newConnectionAccepted(errorCode, std::move(socket));
            });
    }

    /** Accepting failed for want of resources: tries again later instead of at once. */
    void backOff(SystemError::ErrorCode errorCode)
    {
        ++m_acceptFailuresInEpisode;
        ++m_acceptBackOffCount;
        if (m_acceptFailuresInEpisode == 1)
        {
            m_acceptBackOff = kFirstAcceptBackOff;
            m_acceptEpisodeStart = std::chrono::steady_clock::now();
            VELA_WARNING(this, "Accept has failed: %1. Accepting pauses and goes on by itself",
                SystemError::toString(errorCode));
        }
        else
        {
            m_acceptBackOff = std::min(m_acceptBackOff * 2, kMaxAcceptBackOff);
        }
        VELA_VERBOSE(this, "Accepting again in %1 ms (failure %2: %3)",
            (qint64) m_acceptBackOff.count(), (qint64) m_acceptFailuresInEpisode,
            SystemError::toString(errorCode));
        m_acceptRetryTimer.start(m_acceptBackOff,
            [this](SystemError::ErrorCode timerResult)
            {
                if (timerResult == SystemError::noError && m_serverSocket)
                    armAccept();
            });
    }

    void endBackOffEpisodeIfAny()
    {
        if (m_acceptFailuresInEpisode == 0)
            return;
        const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_acceptEpisodeStart);
        VELA_WARNING(this, "Accepting again: accept had failed %1 times for want of resources "
            "over %2 ms", (qint64) m_acceptFailuresInEpisode, (qint64) duration.count());
        m_acceptFailuresInEpisode = 0;
    }

    bool takeAddressSlot(const QString& key)
    {
        KwMutexLocker lock(&m_addressMutex);
        std::size_t& count = m_connectionsPerAddress[key];
        if (count >= m_maxConnectionsPerAddress)
        {
            if (count == 0)
                m_connectionsPerAddress.erase(key);
            return false;
        }
        ++count;
        return true;
    }

    void releaseAddressSlot(const QString& key)
    {
        KwMutexLocker lock(&m_addressMutex);
        auto it = m_connectionsPerAddress.find(key);
        if (it == m_connectionsPerAddress.end())
            return;
        if (--it->second == 0)
            m_connectionsPerAddress.erase(it);
    }

    std::unique_ptr<AbstractStreamServerSocket> m_serverSocket; //< owned; destroyed when stopped
    /** Given to each accepted connection; none: no inactivity timer. */
    boost::optional<std::chrono::milliseconds> m_connectionInactivityTimeout;
    boost::optional<KeepAliveOptions> m_keepAliveOptions; //< applied to each accepted socket
    StreamConnectionLimits m_streamLimits; //< given to each accepted connection
    StreamConnectionCounters m_counters; //< shared with the connections; they die first
    aio::Timer m_acceptRetryTimer; //< re-arms accepting after a back-off
    std::chrono::milliseconds m_acceptBackOff{0}; //< the current back-off
    std::chrono::steady_clock::time_point m_acceptEpisodeStart; //< first failure of the episode
    std::uint64_t m_acceptFailuresInEpisode = 0; //< 0: accepting runs normally
    std::atomic<std::uint64_t> m_acceptBackOffCount{0}; //< see acceptBackOffCount()
    std::size_t m_maxConnectionsPerAddress = 0; //< 0: no limit
    std::atomic<std::uint64_t> m_rejectedByAddressLimit{0}; //< see rejectedByAddressLimitCount()
    KwMutex m_addressMutex; //< guards m_connectionsPerAddress (close handlers run on any thread)
    std::map<QString, std::size_t> m_connectionsPerAddress; //< live connections per source address
};

} // namespace vela::network::server
