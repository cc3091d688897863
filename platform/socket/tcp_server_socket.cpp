/*
 * Accepts TCP connections through an asio acceptor and hands each one over as a TcpSocket. Options
 * set before bind() are only remembered, because the acceptor is opened there, once the address
 * tells whether it is IPv4 or IPv6; after that they are applied at once. The order of calls is
 * bind(), listen(), then acceptAsync() once for each wanted connection. The acceptor stays on its
 * own AIO thread, while accepted sockets go to threads taken from the pool.
 */
#include "tcp_server_socket.h"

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
    m_acceptor(aioThread->ioContext())
{
}

TcpServerSocket::~TcpServerSocket()
{
    // Stops while this object is still complete, because accept operations use m_acceptor and the
    // stop relies on this class's stopWhileInAioThread().
    pleaseStopSync();
}

void TcpServerSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    AbstractStreamServerSocket::bindToAioThread(aioThread);
    m_acceptor.moveTo(aioThread->ioContext());
}

bool TcpServerSocket::setRecvTimeout(unsigned int milliseconds)
{
    // Kept even when the acceptor is open, so that the value is there for bind() to apply on
    // opening.
    m_recvTimeoutMs = milliseconds;
    if (m_acceptor.isOpen())
        applyRecvTimeout();
    return true;
}

void TcpServerSocket::applyRecvTimeout()
{
    timeval value{};
    value.tv_sec = m_recvTimeoutMs / 1000;
    // The microseconds must stay below one million, so whole seconds are split off: 2500 ms gives
    // 2 s and 500000 us.
    value.tv_usec = (m_recvTimeoutMs % 1000) * 1000;
    ::setsockopt(m_acceptor->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

bool TcpServerSocket::setReuseAddrFlag(bool value)
{
    m_reuseAddr = value;
    // With no OS socket yet there is nothing that could fail; true means that the value is stored
    // for bind().
    if (!m_acceptor.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_acceptor->set_option(boost::asio::socket_base::reuse_address(value), errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::setNonBlockingMode(bool value)
{
    m_nonBlocking = value;
    if (!m_acceptor.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_acceptor->non_blocking(value, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::bind(const SocketAddress& localAddress)
{
    boost::asio::ip::tcp::endpoint endpoint;
    // Host names are not resolved here: anything but an IP address fails before a socket is
    // opened.
    if (!detail::toEndpoint(localAddress, &endpoint))
    {
        SystemError::setLastErrorCode(SystemError::invalidData);
        return false;
    }
    boost::system::error_code errorCode;
    // The stored options are applied only when the acceptor is opened here; if it is already open,
    // the setters have applied them.
    if (!m_acceptor.isOpen())
    {
        m_acceptor->open(endpoint.protocol(), errorCode);
        if (!detail::reportResult(errorCode))
            return false;
        // Address reuse has to be set before the bind below, which is the call that it influences.
        if (m_reuseAddr)
            m_acceptor->set_option(boost::asio::socket_base::reuse_address(true), errorCode);
        if (m_nonBlocking)
            m_acceptor->non_blocking(true, errorCode);
        // Zero needs no call, since a new socket has no receive timeout.
        if (m_recvTimeoutMs > 0)
            applyRecvTimeout();
    }
    m_acceptor->bind(endpoint, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpServerSocket::listen(int backlog)
{
    boost::system::error_code errorCode;
    // Needs a successful bind() before it, as nothing else here opens the acceptor.
    m_acceptor->listen(backlog, errorCode);
    return detail::reportResult(errorCode);
}

void TcpServerSocket::acceptAsync(AcceptHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](AcceptHandler handler)
        {
            // Accepted connections are spread over the I/O threads.
            aio::AbstractAioThread* target = aio::AioThreadPool::instance().next();
            // Registered before the accept starts, so that a cancel or stop can find the operation
            // from the beginning.
            auto completion = m_acceptor.track(std::move(handler));
            // The peer socket is created on the target thread's context, and the TcpSocket below
            // is given the same thread; the two must match for its later I/O to run there. The
            // handler itself still runs on the acceptor's context.
            m_acceptor->async_accept(target->ioContext(),
                [target, completion](const boost::system::error_code& errorCode, auto peer) mutable
                {
                    if (!completion->isPending())
                        return; //< interrupted: the accepted socket (if any) is closed
                    if (errorCode)
                    {
                        // A failed accept reports the error with a null socket and does not start
                        // another; the caller decides whether to call acceptAsync() again.
                        completion->complete(detail::toSystemErrorCode(errorCode), nullptr);
                        return;
                    }
                    completion->complete(SystemError::noError, std::make_unique<TcpSocket>(
                        TcpSocket::AsioSocket(std::move(peer)), target));
                });
        });
}

void TcpServerSocket::cancelIOSync()
{
    // Runs in the AIO thread, where accept completions are handled, so the cancel cannot overlap
    // with one of them.
    executeInAioThreadSync([this]() { m_acceptor.cancel(); });
}

SocketAddress TcpServerSocket::getLocalAddress() const
{
    return m_acceptor.localAddress();
}

void TcpServerSocket::stopWhileInAioThread()
{
    m_acceptor.close();
}

} // namespace vela::network
