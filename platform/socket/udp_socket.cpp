#include "udp_socket.h"

#include <future>

#include <sys/socket.h>

#include "asio_error.h"
#include "endpoint_conversion.h"
#include "platform/aio/aio_thread_pool.h"

namespace vela::network {

namespace {

constexpr int kMaxDatagramSize = 65536;

} // namespace

UdpSocket::UdpSocket(): UdpSocket(aio::AioThreadPool::instance().next())
{
}

UdpSocket::UdpSocket(aio::AbstractAioThread* aioThread):
    aio::BasicPollable(aioThread),
    m_socket(std::make_unique<boost::asio::ip::udp::socket>(aioThread->ioContext()))
{
}

UdpSocket::~UdpSocket()
{
    pleaseStopSync();
}

void UdpSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    ++m_ioGeneration;
    aio::BasicPollable::bindToAioThread(aioThread);
    auto moved = std::make_unique<boost::asio::ip::udp::socket>(aioThread->ioContext());
    if (m_socket->is_open())
    {
        boost::system::error_code errorCode;
        const auto protocol = m_socket->local_endpoint(errorCode).protocol();
        const int fd = m_socket->release(errorCode);
        if (!errorCode)
            moved->assign(protocol, fd, errorCode);
    }
    m_socket = std::move(moved);
}

bool UdpSocket::openIfNeeded(bool ipV6)
{
    if (m_socket->is_open())
        return true;
    boost::system::error_code errorCode;
    m_socket->open(ipV6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), errorCode);
    if (!detail::reportResult(errorCode))
        return false;
    const int fd = m_socket->native_handle();
    const int one = 1;
    if (m_reuseAddr && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return false;
    if (m_reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
        return false;
    return true;
}

bool UdpSocket::setReuseAddrFlag(bool value)
{
    m_reuseAddr = value;
    if (!m_socket->is_open())
        return true;
    const int flag = value ? 1 : 0;
    return ::setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag)) == 0;
}

bool UdpSocket::setReusePortFlag(bool value)
{
    m_reusePort = value;
    if (!m_socket->is_open())
        return true;
    const int flag = value ? 1 : 0;
    return ::setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &flag, sizeof(flag)) == 0;
}

bool UdpSocket::setRecvBufferSize(int bytes)
{
    boost::system::error_code errorCode;
    m_socket->set_option(boost::asio::socket_base::receive_buffer_size(bytes), errorCode);
    return detail::reportResult(errorCode);
}

bool UdpSocket::setSendBufferSize(int bytes)
{
    boost::system::error_code errorCode;
    m_socket->set_option(boost::asio::socket_base::send_buffer_size(bytes), errorCode);
    return detail::reportResult(errorCode);
}

bool UdpSocket::setNonBlockingMode(bool value)
{
    boost::system::error_code errorCode;
    m_socket->non_blocking(value, errorCode);
    return detail::reportResult(errorCode);
}

bool UdpSocket::bind(const SocketAddress& localAddress)
{
    boost::asio::ip::udp::endpoint endpoint;
    if (!detail::toEndpoint(localAddress, &endpoint))
    {
        SystemError::setLastErrorCode(SystemError::invalidData);
        return false;
    }
    if (!openIfNeeded(localAddress.address().isIpV6()))
        return false;
    boost::system::error_code errorCode;
    m_socket->bind(endpoint, errorCode);
    return detail::reportResult(errorCode);
}

SocketAddress UdpSocket::getLocalAddress() const
{
    boost::system::error_code errorCode;
    const auto endpoint = m_socket->local_endpoint(errorCode);
    if (errorCode)
        return SocketAddress();
    return detail::fromEndpoint(endpoint);
}

void UdpSocket::recvFromAsync(QByteArray* buffer, RecvHandler handler)
{
    dispatch(
        [this, buffer, handler = std::move(handler)]() mutable
        {
            if (buffer->capacity() - buffer->size() < kMaxDatagramSize)
                buffer->reserve(buffer->size() + kMaxDatagramSize);
            const int offset = buffer->size();
            auto sender = std::make_shared<boost::asio::ip::udp::endpoint>();
            m_socket->async_receive_from(
                boost::asio::buffer(buffer->data() + offset, buffer->capacity() - offset), *sender,
                [this, stopped = stoppedToken(), generation = m_ioGeneration, buffer, offset, sender,
                    handler = std::move(handler)](
                        const boost::system::error_code& errorCode, std::size_t bytesRead)
                {
                    if (stopped->load() || generation != m_ioGeneration)
                        return;
                    if (errorCode)
                    {
                        handler(detail::toSystemErrorCode(errorCode), SocketAddress(), 0);
                        return;
                    }
                    buffer->resize(offset + static_cast<int>(bytesRead));
                    handler(SystemError::noError, detail::fromEndpoint(*sender), bytesRead);
                });
        });
}

void UdpSocket::sendToAsync(
    const QByteArray& buffer, const SocketAddress& destination, SendHandler handler)
{
    dispatch(
        [this, data = buffer.constData(), size = static_cast<std::size_t>(buffer.size()),
            destination, handler = std::move(handler)]() mutable
        {
            boost::asio::ip::udp::endpoint endpoint;
            if (!detail::toEndpoint(destination, &endpoint)
                || !openIfNeeded(destination.address().isIpV6()))
            {
                post([handler = std::move(handler)]() { handler(SystemError::invalidData, 0); });
                return;
            }
            m_socket->async_send_to(boost::asio::buffer(data, size), endpoint,
                [this, stopped = stoppedToken(), generation = m_ioGeneration,
                    handler = std::move(handler)](
                        const boost::system::error_code& errorCode, std::size_t bytesSent)
                {
                    if (stopped->load() || generation != m_ioGeneration)
                        return;
                    handler(detail::toSystemErrorCode(errorCode), bytesSent);
                });
        });
}

void UdpSocket::waitReadableAsync(utils::MoveOnlyFunc<void(SystemError::ErrorCode)> handler)
{
    dispatch(
        [this, handler = std::move(handler)]() mutable
        {
            m_socket->async_wait(boost::asio::socket_base::wait_read,
                [this, stopped = stoppedToken(), generation = m_ioGeneration,
                    handler = std::move(handler)](const boost::system::error_code& errorCode)
                {
                    if (stopped->load() || generation != m_ioGeneration)
                        return;
                    handler(detail::toSystemErrorCode(errorCode));
                });
        });
}

void UdpSocket::cancelIOSync()
{
    if (isInSelfAioThread())
    {
        cancelIOInAioThread();
        return;
    }
    if (isStopped())
        return;
    std::promise<void> done;
    auto future = done.get_future();
    getAioThread()->post(
        [this, stopped = stoppedToken(), &done]()
        {
            if (!stopped->load())
                cancelIOInAioThread();
            done.set_value();
        });
    future.wait();
}

void UdpSocket::cancelIOInAioThread()
{
    ++m_ioGeneration;
    boost::system::error_code errorCode;
    if (m_socket->is_open())
        m_socket->cancel(errorCode);
}

int UdpSocket::nativeHandle() const
{
    return m_socket->is_open() ? const_cast<boost::asio::ip::udp::socket&>(*m_socket).native_handle() : -1;
}

void UdpSocket::stopWhileInAioThread()
{
    ++m_ioGeneration;
    boost::system::error_code errorCode;
    m_socket->close(errorCode);
}

} // namespace vela::network
