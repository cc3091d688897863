#include "tcp_server_socket.h"

#include <future>

#include <sys/socket.h>
#include <sys/time.h>

#include "asio_error.h"
#include "endpoint_conversion.h"
#include "platform/aio/aio_thread_pool.h"
#include "tcp_socket.h"

namespace vela::network {

TcpServerSocket::TcpServerSocket(): TcpServerSocket(aio::AioThreadPool::instance().next())
{
}

TcpServerSocket::TcpServerSocket(aio::AbstractAioThread* aioThread):
    AbstractStreamServerSocket(aioThread),
    m_acceptor(std::make_unique<boost::asio::ip::tcp::acceptor>(aioThread->ioContext()))
{
}

TcpServerSocket::~TcpServerSocket()
{
    pleaseStopSync();
}

void TcpServerSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    ++m_ioGeneration;
    AbstractStreamServerSocket::bindToAioThread(aioThread);
    auto moved = std::make_unique<boost::asio::ip::tcp::acceptor>(aioThread->ioContext());
    if (m_acceptor && m_acceptor->is_open())
    {
        boost::system::error_code errorCode;
        const auto protocol = m_acceptor->local_endpoint(errorCode).protocol();
        const int fd = m_acceptor->release(errorCode);
        if (!errorCode)
            moved->assign(protocol, fd, errorCode);
    }
    m_acceptor = std::move(moved);
}

bool TcpServerSocket::setRecvTimeout(unsigned int milliseconds)
{
    m_recvTimeoutMs = milliseconds;
    if (m_acceptor->is_open())
        applyRecvTimeout();
    return true;
}

void TcpServerSocket::applyRecvTimeout()
{
    timeval value{};
    value.tv_sec = m_recvTimeoutMs / 1000;
    value.tv_usec = (m_recvTimeoutMs % 1000) * 1000;
    ::setsockopt(m_acceptor->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

bool TcpServerSocket::setReuseAddrFlag(bool value)
{
    m_reuseAddr = value;
    if (!m_acceptor->is_open())
        return true;
    boost::system::error_code errorCode;
    m_acceptor->set_option(boost::asio::socket_base::reuse_address(value), errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::setNonBlockingMode(bool value)
{
    m_nonBlocking = value;
    if (!m_acceptor->is_open())
        return true;
    boost::system::error_code errorCode;
    m_acceptor->non_blocking(value, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::bind(const SocketAddress& localAddress)
{
    boost::asio::ip::tcp::endpoint endpoint;
    if (!detail::toEndpoint(localAddress, &endpoint))
    {
        SystemError::setLastErrorCode(SystemError::invalidData);
        return false;
    }
    boost::system::error_code errorCode;
    if (!m_acceptor->is_open())
    {
        m_acceptor->open(endpoint.protocol(), errorCode);
        if (!detail::reportResult(errorCode))
            return false;
        if (m_reuseAddr)
            m_acceptor->set_option(boost::asio::socket_base::reuse_address(true), errorCode);
        if (m_nonBlocking)
            m_acceptor->non_blocking(true, errorCode);
        if (m_recvTimeoutMs > 0)
            applyRecvTimeout();
    }
    m_acceptor->bind(endpoint, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::listen(int backlog)
{
    boost::system::error_code errorCode;
    m_acceptor->listen(backlog, errorCode);
    return detail::reportResult(errorCode);
}

void TcpServerSocket::acceptAsync(AcceptHandler handler)
{
    dispatch(
        [this, handler = std::move(handler)]() mutable
        {
            // Accepted connections are spread over the I/O threads.
            aio::AbstractAioThread* target = aio::AioThreadPool::instance().next();
            m_acceptor->async_accept(target->ioContext(),
                [this, stopped = stoppedToken(), generation = m_ioGeneration, target,
                    handler = std::move(handler)](
                        const boost::system::error_code& errorCode, auto peer) mutable
                {
                    if (stopped->load() || generation != m_ioGeneration)
                        return;
                    if (errorCode)
                    {
                        handler(detail::toSystemErrorCode(errorCode), nullptr);
                        return;
                    }
                    handler(SystemError::noError, std::make_unique<TcpSocket>(
                        boost::asio::ip::tcp::socket(std::move(peer)), target));
                });
        });
}

void TcpServerSocket::cancelIOSync()
{
    auto cancel =
        [this]()
        {
            ++m_ioGeneration;
            boost::system::error_code errorCode;
            if (m_acceptor->is_open())
                m_acceptor->cancel(errorCode);
        };
    if (isInSelfAioThread())
    {
        cancel();
        return;
    }
    if (isStopped())
        return;
    std::promise<void> done;
    auto future = done.get_future();
    getAioThread()->post(
        [stopped = stoppedToken(), &cancel, &done]()
        {
            if (!stopped->load())
                cancel();
            done.set_value();
        });
    future.wait();
}

SocketAddress TcpServerSocket::getLocalAddress() const
{
    boost::system::error_code errorCode;
    const auto endpoint = m_acceptor->local_endpoint(errorCode);
    if (errorCode)
        return SocketAddress();
    return detail::fromEndpoint(endpoint);
}

void TcpServerSocket::stopWhileInAioThread()
{
    ++m_ioGeneration;
    boost::system::error_code errorCode;
    m_acceptor->close(errorCode);
}

} // namespace vela::network
