#include "src/test_support/udt_stream_server_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include <udt/udt.h>

#include "platform/utils/log/log.h"

namespace vela::hpm::test {

UdtStreamServerSocket::UdtStreamServerSocket()
{
    UDT::startup();
    m_handle = UDT::socket(AF_INET, SOCK_STREAM, 0);
    if (m_handle == UDT::INVALID_SOCK)
    {
        VELA_WARNING(this, "Failed to create UDT socket. %1", lastUdtErrorText());
        m_handle = -1;
    }
}

UdtStreamServerSocket::~UdtStreamServerSocket()
{
    // The worker may still be inside a UDT call on m_handle, so it is stopped before the handle is
    // closed and the library released.
    pleaseStopSync();
    if (m_handle >= 0)
        UDT::close(m_handle);
    UDT::cleanup();
}

bool UdtStreamServerSocket::bind(const SocketAddress& localAddress)
{
    if (!isValid())
        return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!localAddress.toSockaddr(&storage, &length))
        return false;
    bool reuse = true;
    // UDT uses this option when it binds, so it has to be set before UDT::bind().
    UDT::setsockopt(m_handle, 0, UDT_REUSEADDR, &reuse, sizeof(reuse));
    if (UDT::bind(m_handle, reinterpret_cast<sockaddr*>(&storage), static_cast<int>(length)) != 0)
    {
        SystemError::setLastErrorCode(lastUdtError());
        return false;
    }
    return true;
}

bool UdtStreamServerSocket::listen(int backlog)
{
    if (!isValid())
        return false;
    bool blocking = false;
    // With receives non-blocking, UDT::accept() fails at once with EASYNCRCV when no peer waits,
    // so doAccept() gets to check m_closing.
    UDT::setsockopt(m_handle, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
    if (UDT::listen(m_handle, backlog) != 0)
    {
        SystemError::setLastErrorCode(lastUdtError());
        return false;
    }
    return true;
}

SocketAddress UdtStreamServerSocket::getLocalAddress() const
{
    if (!isValid())
        return SocketAddress();
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (UDT::getsockname(m_handle, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length));
}

void UdtStreamServerSocket::acceptAsync(AcceptHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](AcceptHandler handler) mutable
        {
            m_acceptHandler = std::move(handler);
            if (!m_worker)
                m_worker = std::make_unique<UdtWorkerThread>();
            m_worker->post([this]() { doAccept(); });
        });
}

void UdtStreamServerSocket::stopWhileInAioThread()
{
    m_closing = true;
    if (m_worker)
        m_worker->stop();
    // The pending accept completes now, before the stop returns.
    AcceptHandler handler = std::move(m_acceptHandler);
    m_acceptHandler = nullptr;
    network::aio::completeInterrupted(handler);
}

void UdtStreamServerSocket::doAccept()
{
    const int epoll = UDT::epoll_create();
    if (epoll < 0)
    {
        post([this]() { onAccepted(SystemError::noMemory, -1); });
        return;
    }
    const int events = UDT_EPOLL_IN | UDT_EPOLL_ERR;
    UDT::epoll_add_usock(epoll, m_handle, &events);
    while (!m_closing)
    {
        std::set<UDTSOCKET> readable;
        UDT::epoll_wait(epoll, &readable, nullptr, UdtStreamSocket::kPollInterval.count());
        sockaddr_storage peer{};
        int length = sizeof(peer);
        // Tried after every wait, whatever epoll reported: when 100 ms pass without a peer, this
        // gives EASYNCRCV and the loop tests m_closing again.
        const UDTSOCKET accepted = UDT::accept(m_handle, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted != UDT::INVALID_SOCK)
        {
            post([this, accepted]() { onAccepted(SystemError::noError, accepted); });
            break;
        }
        const int code = UDT::getlasterror_code();
        if (code != UDT::ERRORINFO::EASYNCRCV)
        {
            const SystemError::ErrorCode errorCode = lastUdtError();
            post([this, errorCode]() { onAccepted(errorCode, -1); });
            break;
        }
    }
    UDT::epoll_remove_usock(epoll, m_handle);
    UDT::epoll_release(epoll);
}

void UdtStreamServerSocket::onAccepted(SystemError::ErrorCode errorCode, int handle)
{
    if (!m_acceptHandler)
    {
        // No handler takes the connection over, so its handle would leak if it were not closed
        // here.
        if (handle >= 0)
            UDT::close(handle);
        return;
    }
    // Moved out before the call, so that the handler can start the next accept and store a new
    // handler.
    auto handler = std::move(m_acceptHandler);
    m_acceptHandler = nullptr;
    std::unique_ptr<UdtStreamSocket> socket;
    if (handle >= 0)
        socket = std::make_unique<UdtStreamSocket>(handle, getAioThread());
    handler(errorCode, std::move(socket));
}

} // namespace vela::hpm::test
