/*
 * Runs a TCP stream over an asio socket tied to one I/O thread. Asynchronous reads, sends, waits
 * and connects go through dispatchOperation(), hand their handler to the socket's tracker and
 * start an asio operation, whose callback finishes the shared completion. The calls ending in
 * "Available", and dropPeeked(), bypass asio with one or more direct non-blocking system calls.
 * Cancelling can finish a completion before asio delivers its callback, so callbacks that touch
 * the socket or the caller's buffer check isPending() first. The descriptor is opened late,
 * because its family comes from the first address given.
 */
#include "tcp_socket.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "asio_error.h"
#include "endpoint_conversion.h"
#include "platform/aio/aio_thread_pool.h"
#include "tcp_socket_impl.h"

namespace vela::network {

namespace {

constexpr int kMinReadSpace = 4096;

/** Gives `buffer` spare capacity if it has none; returns where a read appends (its size). */
int makeReadSpace(QByteArray* buffer)
{
    // Only a full buffer grows; one spare byte is enough to leave it alone. A full buffer of 1000
    // bytes reserves max(2000, 5096) = 5096, one of 10000 reserves 20000. With no room at all,
    // recv() would return 0, which callers read as end of stream.
    if (buffer->capacity() - buffer->size() < 1)
        buffer->reserve(std::max(buffer->size() * 2, buffer->size() + kMinReadSpace));
    return buffer->size();
}

/**
 * A non-blocking `io(fd)` (recv or send) on the socket, again while a signal interrupts it: its
 * result, or -1 with notConnected when the socket is not open.
 */
template<typename AsioSocket, typename Io>
std::ptrdiff_t callWithoutWaiting(AsioSocket& socket, Io io)
{
    if (!socket.isOpen())
    {
        SystemError::setLastErrorCode(SystemError::notConnected);
        return -1;
    }
    ssize_t count = 0;
    do
        count = io(socket->native_handle());
    while (count < 0 && errno == EINTR);
    // Errors other than EINTR, including EAGAIN when nothing can be done now, come back as -1 with
    // errno still set.
    return count;
}

} // namespace

TcpSocket::TcpSocket(): TcpSocket(aio::AioThreadPool::instance().next())
{
}

TcpSocket::TcpSocket(aio::AbstractAioThread* aioThread):
    AbstractStreamSocket(aioThread),
    m_impl(std::make_unique<Impl>(aioThread->ioContext()))
{
}

// An accepted socket never passes through connectAsync(), so m_connected has to start as true
// here.
TcpSocket::TcpSocket(std::unique_ptr<Impl> impl, aio::AbstractAioThread* aioThread):
    AbstractStreamSocket(aioThread),
    m_impl(std::move(impl)),
    m_connected(true)
{
}

TcpSocket::~TcpSocket()
{
    // Stopping must happen in this destructor: once it ends, the timer and socket members are
    // destroyed and virtual calls no longer reach this class's stopWhileInAioThread().
    pleaseStopSync();
}

void TcpSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    // Timer, base and socket must all end up on the same thread. A timer not yet made needs no
    // move, since registerTimer() creates it on the thread current at that time.
    if (m_timer)
        m_timer->bindToAioThread(aioThread);
    AbstractStreamSocket::bindToAioThread(aioThread);
    m_impl->socket.moveTo(aioThread->ioContext());
}

bool TcpSocket::openIfNeeded(const SocketAddress& address)
{
    // An open socket keeps its family: after bind() to an IPv4 address, a later connectAsync()
    // reuses that IPv4 descriptor whatever address it gets.
    if (m_impl->socket.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_impl->socket->open(
        address.address().isIpV6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(),
        errorCode);
    return detail::reportResult(errorCode);
}

bool TcpSocket::bind(const SocketAddress& localAddress)
{
    boost::asio::ip::tcp::endpoint endpoint;
    // Converted before opening, so an unusable address leaves the socket closed.
    if (!detail::toEndpoint(localAddress, &endpoint))
    {
        SystemError::setLastErrorCode(SystemError::invalidData);
        return false;
    }
    if (!openIfNeeded(localAddress))
        return false;
    boost::system::error_code errorCode;
    m_impl->socket->bind(endpoint, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpSocket::setNonBlockingMode(bool value)
{
    if (!m_impl->socket.isOpen())
        return true; //< applied by asio when the socket is opened
    boost::system::error_code errorCode;
    m_impl->socket->non_blocking(value, errorCode);
    return detail::reportResult(errorCode);
}

bool TcpSocket::setNoDelay(bool value)
{
    boost::system::error_code errorCode;
    // Needs an open socket, as nothing is stored for later.
    m_impl->socket->set_option(boost::asio::ip::tcp::no_delay(value), errorCode);
    return detail::reportResult(errorCode);
}

bool TcpSocket::setKeepAlive(boost::optional<KeepAliveOptions> options)
{
    if (!m_impl->socket.setIntOption(SOL_SOCKET, SO_KEEPALIVE, options ? 1 : 0))
        return false;
    if (!options)
        return true;
    // The kernel refuses 0 for these; 0 in the options means "the system default".
    const auto setIfGiven =
        [this](int name, int value) { return value <= 0 || m_impl->socket.setIntOption(IPPROTO_TCP, name, value); };
    // Counts of 60, 0 and 3 set the idle time and the probe count and leave the interval alone.
    // The chain stops at the first refusal, so after a false result keep-alive is on and earlier
    // values may already be set.
    return setIfGiven(TCP_KEEPIDLE, static_cast<int>(options->time.count()))
        && setIfGiven(TCP_KEEPINTVL, static_cast<int>(options->interval.count()))
        && setIfGiven(TCP_KEEPCNT, options->probeCount);
}

void TcpSocket::connectAsync(const SocketAddress& address, ConnectHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, address](ConnectHandler handler)
        {
            auto completion = m_impl->socket.track(std::move(handler));
            boost::asio::ip::tcp::endpoint endpoint;
            // The socket is opened only if the address converts. The error code is picked at once,
            // before another call can overwrite the last OS error: a host name yields invalidData,
            // an IP address the code left by the failed step.
            if (!detail::toEndpoint(address, &endpoint) || !openIfNeeded(address))
            {
                const auto code = address.address().isIpAddress()
                    ? SystemError::getLastOSErrorCode() : SystemError::invalidData;
                // Queued, as a real completion is: the caller is never re-entered.
                getAioThread()->post([completion, code]() { completion->complete(code); });
                return;
            }
            m_impl->socket->async_connect(endpoint,
                [this, completion](const boost::system::error_code& errorCode)
                {
                    if (!completion->isPending())
                        return; //< interrupted: the socket may be gone
                    // Set before the handler runs, so that isConnected() is already right inside
                    // it. A failed attempt sets it back to false.
                    m_connected = !errorCode;
                    completion->complete(detail::toSystemErrorCode(errorCode));
                });
        });
}

void TcpSocket::readSomeAsync(QByteArray* buffer, ReadHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, buffer](ReadHandler handler)
        {
            const int offset = makeReadSpace(buffer);
            // data() may detach a shared array and so change its storage; the space is therefore
            // measured after it. The caller must leave the buffer alone until the handler runs,
            // since asio writes through this raw pointer.
            char* data = buffer->data() + offset;
            const std::size_t space = static_cast<std::size_t>(buffer->capacity() - offset);
            auto completion = m_impl->socket.track(std::move(handler));
            m_impl->socket->async_read_some(boost::asio::buffer(data, space),
                [buffer, offset, completion](
                    const boost::system::error_code& errorCode, std::size_t bytesRead)
                {
                    if (!completion->isPending())
                        return; //< interrupted: the buffer may be gone
                    // End of stream is reported as success with 0 bytes. It can't be confused with
                    // an empty read, because makeReadSpace() guarantees room for at least one
                    // byte.
                    if (errorCode == boost::asio::error::eof)
                    {
                        completion->complete(SystemError::noError, 0);
                        return;
                    }
                    if (errorCode)
                    {
                        completion->complete(detail::toSystemErrorCode(errorCode), 0);
                        return;
                    }
                    buffer->resize(offset + static_cast<int>(bytesRead));
                    completion->complete(SystemError::noError, bytesRead);
                });
        });
}

std::ptrdiff_t TcpSocket::readAvailable(QByteArray* buffer)
{
    return receiveAvailable(buffer, MSG_DONTWAIT);
}

std::ptrdiff_t TcpSocket::peekAvailable(QByteArray* buffer)
{
    // Peeked bytes are appended to the buffer but stay queued in the kernel, so the next read
    // returns them again unless dropPeeked() removes them.
    return receiveAvailable(buffer, MSG_DONTWAIT | MSG_PEEK);
}

bool TcpSocket::dropPeeked(std::size_t size)
{
    // MSG_TRUNC on a TCP socket discards the bytes instead of copying them. The kernel writes
    // nothing to the buffer, but the sanitizers' interceptors take it as written: hence a real
    // one, of the thread's own, and steps of its size.
    thread_local char discarded[4096];
    // Dropping 10000 bytes takes steps of 4096, 4096 and 1808 if each is filled. A failure midway,
    // such as EAGAIN when fewer bytes are queued, leaves the earlier steps discarded.
    while (size > 0)
    {
        const std::size_t step = std::min(size, sizeof(discarded));
        const std::ptrdiff_t count = callWithoutWaiting(m_impl->socket,
            [step](int fd) { return ::recv(fd, discarded, step, MSG_DONTWAIT | MSG_TRUNC); });
        if (count < 0)
            return false;
        if (count == 0)
        {
            SystemError::setLastErrorCode(SystemError::connectionReset); //< the peeked bytes are gone
            return false;
        }
        size -= static_cast<std::size_t>(count); //< at most `step`
    }
    return true;
}

std::ptrdiff_t TcpSocket::receiveAvailable(QByteArray* buffer, int flags)
{
    const int offset = makeReadSpace(buffer);
    char* data = buffer->data() + offset;
    const std::size_t space = static_cast<std::size_t>(buffer->capacity() - offset);
    const std::ptrdiff_t count = callWithoutWaiting(m_impl->socket,
        [data, space, flags](int fd) { return ::recv(fd, data, space, flags); });
    // On 0 or -1 the contents and size stay as they were; only the capacity may have grown.
    if (count > 0)
        buffer->resize(offset + static_cast<int>(count));
    return count;
}

std::ptrdiff_t TcpSocket::sendAvailable(const char* data, std::size_t size)
{
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. The count may be below `size`; the caller sends the rest.
    return callWithoutWaiting(m_impl->socket,
        [data, size](int fd) { return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

void TcpSocket::waitReadableAsync(WaitHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](WaitHandler handler)
        {
            auto completion = m_impl->socket.track(std::move(handler));
            // Consumes no data. End of stream also counts as readable, and the read that follows
            // then returns 0.
            m_impl->socket->async_wait(boost::asio::socket_base::wait_read,
                [completion](const boost::system::error_code& errorCode)
                {
                    completion->complete(detail::toSystemErrorCode(errorCode));
                });
        });
}

void TcpSocket::sendAsync(const QByteArray& buffer, SendHandler handler)
{
    // Only the pointer and size are captured, not the array, so the caller's buffer must stay
    // alive and unchanged until the handler runs.
    dispatchOperation(std::move(handler),
        [this, data = buffer.constData(), size = static_cast<std::size_t>(buffer.size())](
            SendHandler handler)
        {
            auto completion = m_impl->socket.track(std::move(handler));
            // async_write repeats partial writes until everything is sent or an error occurs. A
            // second send started meanwhile could mix its bytes into this one.
            boost::asio::async_write(m_impl->socket.get(), boost::asio::buffer(data, size),
                [completion](const boost::system::error_code& errorCode, std::size_t bytesSent)
                {
                    completion->complete(detail::toSystemErrorCode(errorCode), bytesSent);
                });
        });
}

void TcpSocket::registerTimer(std::chrono::milliseconds timeout, TimerHandler handler)
{
    // The timer is made on the socket's thread by its first use: most sockets never use one.
    dispatchOperation(std::move(handler),
        [this, timeout](TimerHandler handler)
        {
            if (!m_timer)
                m_timer = std::make_unique<aio::Timer>(getAioThread());
            // The handler goes to the timer, not to the socket's tracker, so cancelling the socket
            // alone would not reach it.
            m_timer->start(timeout, std::move(handler));
        });
}

void TcpSocket::cancelTimer()
{
    executeInAioThreadSync(
        [this]()
        {
            if (m_timer)
                m_timer->cancelSync();
        });
}

void TcpSocket::cancelIOSync()
{
    executeInAioThreadSync([this]() { cancelIOInAioThread(); });
}

void TcpSocket::cancelIOInAioThread()
{
    if (m_timer)
        m_timer->cancelSync();
    // The descriptor stays open, so new operations can be started afterwards, unlike after
    // stopWhileInAioThread().
    m_impl->socket.cancel();
}

bool TcpSocket::shutdown()
{
    boost::system::error_code errorCode;
    // Ends both directions but keeps the descriptor, so isConnected() still returns true
    // afterwards.
    m_impl->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, errorCode);
    return detail::reportResult(errorCode);
}

SocketAddress TcpSocket::getLocalAddress() const
{
    return m_impl->socket.localAddress();
}

SocketAddress TcpSocket::getForeignAddress() const
{
    boost::system::error_code errorCode;
    const auto endpoint = m_impl->socket->remote_endpoint(errorCode);
    if (errorCode)
        return SocketAddress();
    return detail::fromEndpoint(endpoint);
}

bool TcpSocket::isConnected() const
{
    // Tells local state only: a connection closed by the peer still counts as connected. After a
    // stop, isOpen() is what makes this false.
    return m_connected && m_impl->socket.isOpen();
}

int TcpSocket::nativeHandle()
{
    return m_impl->socket->native_handle();
}

void TcpSocket::stopWhileInAioThread()
{
    // The timer is stopped for good here, not just cancelled, because the socket itself is
    // finished.
    if (m_timer)
        m_timer->pleaseStopSync();
    m_impl->socket.close();
}

} // namespace vela::network
