/*
 * Sends and receives datagrams through an asio UDP socket tied to one I/O thread. The descriptor
 * is opened by bind() or the first send, whichever first supplies an address family, and the
 * stored reuse flags are applied at that moment. Asynchronous calls hand their handler to the
 * socket's tracker, and the asio callback finishes the shared completion. Since cancelling can
 * finish it earlier, the receive callback checks isPending() before it touches the caller's
 * buffer.
 */
#include "udp_socket.h"

#include <sys/socket.h>

#include "asio_error.h"
#include "endpoint_conversion.h"
#include "platform/aio/aio_thread_pool.h"

namespace vela::network {

namespace {

// UDP's length field has 16 bits, so an ordinary datagram always fits in this much space.
constexpr int kMaxDatagramSize = 65536;

} // namespace

UdpSocket::UdpSocket(): UdpSocket(aio::AioThreadPool::instance().next())
{
}

UdpSocket::UdpSocket(aio::AbstractAioThread* aioThread):
    aio::BasicPollable(aioThread),
    m_socket(aioThread->ioContext())
{
}

UdpSocket::~UdpSocket()
{
    // Has to run while m_socket still exists and virtual calls still reach this class.
    pleaseStopSync();
}

void UdpSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    if (aioThread == getAioThread())
        return;
    // The base and the asio socket must change together, or operations would be dispatched on one
    // thread and completed on another.
    aio::BasicPollable::bindToAioThread(aioThread);
    m_socket.moveTo(aioThread->ioContext());
}

bool UdpSocket::openIfNeeded(bool ipV6)
{
    // The family counts only for the first opening; later calls keep the existing descriptor even
    // if `ipV6` differs.
    if (m_socket.isOpen())
        return true;
    boost::system::error_code errorCode;
    m_socket->open(ipV6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), errorCode);
    if (!detail::reportResult(errorCode))
        return false;
    // These options need a descriptor, yet must be set before the address is bound to influence
    // that bind, so they belong between open() and bind().
    if (m_reuseAddr && !m_socket.setIntOption(SOL_SOCKET, SO_REUSEADDR, 1))
        return false;
    if (m_reusePort && !m_socket.setIntOption(SOL_SOCKET, SO_REUSEPORT, 1))
        return false;
    return true;
}

bool UdpSocket::setFlag(bool* stored, int name, bool value)
{
    *stored = value;
    if (!m_socket.isOpen())
        return true; //< applied when the socket is opened
    return m_socket.setIntOption(SOL_SOCKET, name, value ? 1 : 0);
}

bool UdpSocket::setReuseAddrFlag(bool value)
{
    return setFlag(&m_reuseAddr, SO_REUSEADDR, value);
}

bool UdpSocket::setReusePortFlag(bool value)
{
    return setFlag(&m_reusePort, SO_REUSEPORT, value);
}

bool UdpSocket::setRecvBufferSize(int bytes)
{
    boost::system::error_code errorCode;
    // Unlike the reuse flags, the size is not remembered: the socket must already be open. The
    // kernel may also limit the value without reporting an error.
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
    // Checked before opening, so a bad address creates no descriptor.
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
    return m_socket.localAddress();
}

void UdpSocket::recvFromAsync(QByteArray* buffer, RecvHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, buffer](RecvHandler handler)
        {
            // A stream keeps unread bytes for the next read, but the part of a datagram that
            // doesn't fit is lost, so full room is made each time. A buffer with size 1000 and
            // capacity 2000 reserves 66536.
            if (buffer->capacity() - buffer->size() < kMaxDatagramSize)
                buffer->reserve(buffer->size() + kMaxDatagramSize);
            const int offset = buffer->size();
            // asio fills in the sender while the operation is pending, after this lambda has
            // returned. The callback shares ownership, so the endpoint outlives even an
            // interrupted receive.
            auto sender = std::make_shared<boost::asio::ip::udp::endpoint>();
            auto completion = m_socket.track(std::move(handler));
            m_socket->async_receive_from(
                boost::asio::buffer(buffer->data() + offset, buffer->capacity() - offset), *sender,
                [buffer, offset, sender, completion](
                    const boost::system::error_code& errorCode, std::size_t bytesRead)
                {
                    if (!completion->isPending())
                        return; //< interrupted: the buffer may be gone
                    if (errorCode)
                    {
                        completion->complete(
                            detail::toSystemErrorCode(errorCode), SocketAddress(), 0);
                        return;
                    }
                    // An empty datagram is valid: it gives noError with 0 bytes and leaves the
                    // size unchanged. It does not mean end of stream.
                    buffer->resize(offset + static_cast<int>(bytesRead));
                    completion->complete(SystemError::noError, detail::fromEndpoint(*sender), bytesRead);
                });
        });
}

void UdpSocket::sendToAsync(
    const QByteArray& buffer, const SocketAddress& destination, SendHandler handler)
{
    // The destination is copied, but the payload is kept only as a pointer and size into the
    // caller's array.
    dispatchOperation(std::move(handler),
        [this, data = buffer.constData(), size = static_cast<std::size_t>(buffer.size()),
            destination](SendHandler handler)
        {
            auto completion = m_socket.track(std::move(handler));
            boost::asio::ip::udp::endpoint endpoint;
            // An unbound socket is opened here in the destination's family, and the system picks
            // its local port. A failed conversion and a failed open are both reported as
            // invalidData.
            if (!detail::toEndpoint(destination, &endpoint)
                || !openIfNeeded(destination.address().isIpV6()))
            {
                // Queued, as a real completion is: the caller is never re-entered.
                getAioThread()->post(
                    [completion]() { completion->complete(SystemError::invalidData, 0); });
                return;
            }
            m_socket->async_send_to(boost::asio::buffer(data, size), endpoint,
                [completion](const boost::system::error_code& errorCode, std::size_t bytesSent)
                {
                    completion->complete(detail::toSystemErrorCode(errorCode), bytesSent);
                });
        });
}

void UdpSocket::waitReadableAsync(WaitHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](WaitHandler handler)
        {
            auto completion = m_socket.track(std::move(handler));
            // Leaves the datagram queued; the caller reads it afterwards, for example through
            // nativeHandle().
            m_socket->async_wait(boost::asio::socket_base::wait_read,
                [completion](const boost::system::error_code& errorCode)
                {
                    completion->complete(detail::toSystemErrorCode(errorCode));
                });
        });
}

void UdpSocket::cancelIOSync()
{
    // The socket stays open and bound, so a new receive can follow.
    executeInAioThreadSync([this]() { m_socket.cancel(); });
}

int UdpSocket::nativeHandle() const
{
    // asio's native_handle() is not const, though reading the descriptor changes nothing; hence
    // the cast.
    return m_socket.isOpen() ? const_cast<boost::asio::ip::udp::socket&>(m_socket.get()).native_handle() : -1;
}

void UdpSocket::stopWhileInAioThread()
{
    // Closing also releases the bound port, which cancelIOSync() keeps.
    m_socket.close();
}

} // namespace vela::network
