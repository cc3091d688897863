#include "tcp_server_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>

#include "asio_error.h"
#include "asio_io_object.h"
#include "endpoint_conversion.h"
#include "platform/aio/aio_thread_pool.h"
#include "tcp_socket.h"
#include "tcp_socket_impl.h"

namespace vela::network {

struct TcpServerSocket::Impl
{
    explicit Impl(boost::asio::io_context& ioContext): acceptor(ioContext) {}

    detail::AsioIoObject<boost::asio::ip::tcp::acceptor> acceptor; //< held in place
};

TcpServerSocket::TcpServerSocket(): TcpServerSocket(aio::AioThreadPool::instance().next())
{
}

TcpServerSocket::TcpServerSocket(aio::AbstractAioThread* aioThread):
    AbstractStreamServerSocket(aioThread),
    m_impl(std::make_unique<Impl>(aioThread->ioContext()))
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
    AbstractStreamServerSocket::bindToAioThread(aioThread);
    m_impl->acceptor.moveTo(aioThread->ioContext());
}

bool TcpServerSocket::setRecvTimeout(unsigned int milliseconds)
{
    m_recvTimeoutMs = milliseconds;
    if (m_impl->acceptor.isOpen())
        applyRecvTimeout();
    return true;
}

void TcpServerSocket::applyRecvTimeout()
{
    timeval value{};
    value.tv_sec = m_recvTimeoutMs / 1000;
    value.tv_usec = (m_recvTimeoutMs % 1000) * 1000;
    ::setsockopt(m_impl->acceptor->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

bool TcpServerSocket::setReuseAddrFlag(bool value)
{
    m_reuseAddr = value;
    if (!m_impl->acceptor.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_impl->acceptor->set_option(boost::asio::socket_base::reuse_address(value), errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::setNonBlockingMode(bool value)
{
    m_nonBlocking = value;
    if (!m_impl->acceptor.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_impl->acceptor->non_blocking(value, errorCode);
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
    if (!m_impl->acceptor.isOpen())
    {
        m_impl->acceptor->open(endpoint.protocol(), errorCode);
        if (!detail::reportResult(errorCode))
            return false;
        if (m_reuseAddr)
            m_impl->acceptor->set_option(boost::asio::socket_base::reuse_address(true), errorCode);
        if (m_nonBlocking)
            m_impl->acceptor->non_blocking(true, errorCode);
        if (m_recvTimeoutMs > 0)
            applyRecvTimeout();
    }
    m_impl->acceptor->bind(endpoint, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::listen(int backlog)
{
    boost::system::error_code errorCode;
    m_impl->acceptor->listen(backlog, errorCode);
    return detail::reportResult(errorCode);
}

void TcpServerSocket::acceptAsync(AcceptHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](AcceptHandler handler)
        {
            // Accepted connections are spread over the I/O threads.
            aio::AbstractAioThread* target = aio::AioThreadPool::instance().next();
            auto completion = m_impl->acceptor.track(std::move(handler));
            m_impl->acceptor->async_accept(target->ioContext(),
                [target, completion](const boost::system::error_code& errorCode, auto peer) mutable
                {
                    if (!completion->isPending())
                        return; //< interrupted: the accepted socket (if any) is closed
                    if (errorCode)
                    {
                        completion->complete(detail::toSystemErrorCode(errorCode), nullptr);
                        return;
                    }
                    completion->complete(SystemError::noError, std::make_unique<TcpSocket>(
                        std::make_unique<TcpSocket::Impl>(
                            TcpSocket::Impl::AsioSocket(std::move(peer))),
                        target));
                });
        });
}

void TcpServerSocket::cancelIOSync()
{
    executeInAioThreadSync([this]() { m_impl->acceptor.cancel(); });
}

SocketAddress TcpServerSocket::getLocalAddress() const
{
    return m_impl->acceptor.localAddress();
}

void TcpServerSocket::stopWhileInAioThread()
{
    m_impl->acceptor.close();
}

} // namespace vela::network
