#pragma once

#include <chrono>
#include <memory>

#include <boost/optional.hpp>

#include "platform/aio/basic_pollable.h"
#include "platform/socket/abstract_stream_server_socket.h"
#include "platform/socket/keep_alive_options.h"
#include "platform/socket/nat_traversal_support.h"
#include "platform/socket/socket_factory.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"
#include "stream_server_connection_holder.h"

namespace vela::network::server {

/**
 * One listening TCP socket: accepts connections, applies keep-alive and the inactivity timeout,
 * has `CustomServer` create the connection object and keeps it. Accepting never pauses: the next
 * accept is armed before the accepted socket is looked at.
 */
template<typename CustomServer, typename Connection>
class StreamSocketServer:
    public StreamServerConnectionHolder<Connection>,
    public aio::BasicPollable
{
public:
    StreamSocketServer(bool sslRequired, NatTraversalSupport natTraversalSupport):
        m_serverSocket(SocketFactory::createStreamServerSocket(sslRequired, natTraversalSupport))
    {
        bindToAioThread(getAioThread());
    }

    ~StreamSocketServer() override
    {
        pleaseStopSync();
        m_connectionInactivityTimeout = boost::none;
        m_keepAliveOptions = boost::none;
        m_serverSocket.reset();
    }

    void bindToAioThread(aio::AbstractAioThread* aioThread) override
    {
        aio::BasicPollable::bindToAioThread(aioThread);
        if (m_serverSocket)
            m_serverSocket->bindToAioThread(aioThread);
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
        m_serverSocket->acceptAsync(
            [this](SystemError::ErrorCode errorCode, std::unique_ptr<AbstractStreamSocket> socket)
            {
                newConnectionAccepted(errorCode, std::move(socket));
            });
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

    /** Accept completion. */
    void newConnectionAccepted(
        SystemError::ErrorCode errorCode, std::unique_ptr<AbstractStreamSocket> socket)
    {
        m_serverSocket->acceptAsync(
            [this](SystemError::ErrorCode errorCode, std::unique_ptr<AbstractStreamSocket> socket)
            {
                newConnectionAccepted(errorCode, std::move(socket));
            });

        if (errorCode != SystemError::noError)
        {
            VELA_WARNING(this, "Accept has failed: %1", SystemError::toString(errorCode));
            return;
        }

        if (m_keepAliveOptions)
        {
            const bool isKeepAliveSet = socket->setKeepAlive(m_keepAliveOptions);
            VELA_ASSERT(isKeepAliveSet, SystemError::getLastOSErrorText());
        }

        std::shared_ptr<Connection> connection = createConnection(std::move(socket));
        // The connection goes into the table before it starts reading: its first read may
        // fail on another thread at once, and a closing connection must find itself there.
        Connection* connectionPtr = connection.get();
        this->saveConnection(std::move(connection));
        connectionPtr->startReadingConnection(m_connectionInactivityTimeout);
    }

protected:
    virtual std::shared_ptr<Connection> createConnection(
        std::unique_ptr<AbstractStreamSocket> streamSocket) = 0;

    void stopWhileInAioThread() override
    {
        m_serverSocket.reset();
    }

private:
    std::unique_ptr<AbstractStreamServerSocket> m_serverSocket; //< owned; destroyed when stopped
    /** Given to each accepted connection; none: no inactivity timer. */
    boost::optional<std::chrono::milliseconds> m_connectionInactivityTimeout;
    boost::optional<KeepAliveOptions> m_keepAliveOptions; //< applied to each accepted socket
};

} // namespace vela::network::server
