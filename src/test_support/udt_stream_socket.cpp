#include "src/test_support/udt_stream_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include <udt/udt.h>

#include "platform/utils/log/log.h"

namespace vela::hpm::test {

namespace {

// One receive asks for at most 16384 bytes, so longer data takes several reads. Bytes kept from
// cancelled reads are handed over together and may exceed this.
constexpr int kReadChunkSize = 16 * 1024;

SocketAddress udtAddress(int handle, bool peer)
{
    sockaddr_storage storage{};
    int length = sizeof(storage);
    const int result = peer
        ? UDT::getpeername(handle, reinterpret_cast<sockaddr*>(&storage), &length)
        : UDT::getsockname(handle, reinterpret_cast<sockaddr*>(&storage), &length);
    if (result != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length));
}

// Both codes mean that the connection is gone. doRead() reports them as a normal end, doSend() as
// connectionReset.
bool isEndOfStream(int udtErrorCode)
{
    return udtErrorCode == UDT::ERRORINFO::ECONNLOST || udtErrorCode == UDT::ERRORINFO::ENOCONN;
}

} // namespace

// UDT keeps its last error per thread, so this has to run on the thread of the failed call, before
// another UDT call replaces the error. Codes not listed become invalidData.
SystemError::ErrorCode lastUdtError()
{
    using Info = UDT::ERRORINFO;
    const int code = UDT::getlasterror_code();
    if (code == Info::SUCCESS)
        return SystemError::noError;
    if (code == Info::ETIMEOUT)
        return SystemError::timedOut;
    if (code == Info::ENOSERVER || code == Info::ECONNREJ || code == Info::ECONNFAIL
        || code == Info::ECONNSETUP)
    {
        return SystemError::connectionRefused;
    }
    if (code == Info::ECONNLOST)
        return SystemError::connectionReset;
    if (code == Info::ENOCONN)
        return SystemError::notConnected;
    if (code == Info::EINVSOCK)
        return SystemError::badDescriptor;
    if (code == Info::EASYNCSND || code == Info::EASYNCRCV)
        return SystemError::wouldBlock;
    if (code == Info::ERESOURCE || code == Info::ETHREAD)
        return SystemError::noMemory;
    return SystemError::invalidData;
}

QString lastUdtErrorText()
{
    return QString::fromUtf8(UDT::getlasterror_desc());
}

UdtStreamSocket::UdtStreamSocket():
    m_timer(getAioThread())
{
    // UDT counts its startups; the destructor's cleanup pairs with this one, also when creating
    // the socket fails below.
    UDT::startup();
    m_handle = UDT::socket(AF_INET, SOCK_STREAM, 0);
    if (m_handle == UDT::INVALID_SOCK)
    {
        VELA_WARNING(this, "Failed to create UDT socket. %1", lastUdtErrorText());
        m_handle = -1;
        return;
    }
    // Closing never waits for unsent data: the owner has decided the connection is over.
    linger noLinger{0, 0};
    UDT::setsockopt(m_handle, 0, UDT_LINGER, &noLinger, sizeof(noLinger));
}

UdtStreamSocket::UdtStreamSocket(int udtHandle, network::aio::AbstractAioThread* aioThread):
    network::AbstractStreamSocket(aioThread),
    m_handle(udtHandle),
    m_timer(aioThread)
{
    UDT::startup();
    m_connected = true;
    linger noLinger{0, 0};
    UDT::setsockopt(m_handle, 0, UDT_LINGER, &noLinger, sizeof(noLinger));
    // doRead() and doSend() retry after each time-out, so they need blocking mode with the poll
    // interval set; on a non-blocking socket their loops would spin.
    setBlocking(true);
}

UdtStreamSocket::~UdtStreamSocket()
{
    // Stopping ends the workers before the library is released. It normally closes the handle too,
    // and closeHandle() then finds -1 and does nothing.
    pleaseStopSync();
    closeHandle();
    UDT::cleanup();
}

void UdtStreamSocket::bindToAioThread(network::aio::AbstractAioThread* aioThread)
{
    network::AbstractStreamSocket::bindToAioThread(aioThread);
    // The timer has to follow the socket, since cancelIOInAioThread() and the stop use it from the
    // socket's I/O thread.
    m_timer.bindToAioThread(aioThread);
}

bool UdtStreamSocket::bindToUdpSocket(std::unique_ptr<network::UdpSocket> udpSocket)
{
    if (!isValid() || !udpSocket || udpSocket->nativeHandle() < 0)
        return false;
    // UDT gets its own descriptor of the same socket; the UDP socket object is then released,
    // which closes only its descriptor. UDT's receiver expects a blocking descriptor.
    const int descriptor = ::dup(udpSocket->nativeHandle());
    udpSocket->pleaseStopSync();
    udpSocket.reset();
    if (descriptor < 0)
        return false;
    // A duplicate shares its status flags with the original, so it is still non-blocking if the
    // UDP socket was.
    const int flags = ::fcntl(descriptor, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    // If UDT refuses the descriptor, it still belongs to this function, which closes it. The UDP
    // socket is gone by then, so a caller cannot fall back to it.
    if (UDT::bind2(m_handle, descriptor) != 0)
    {
        VELA_DEBUG(this, "UDT bind to UDP socket has failed. %1", lastUdtErrorText());
        ::close(descriptor);
        return false;
    }
    return true;
}

bool UdtStreamSocket::setRendezvous(bool value)
{
    // UDT refuses this option once the socket is connecting or connected, so it has to be set
    // before connectAsync().
    return isValid() && UDT::setsockopt(m_handle, 0, UDT_RENDEZVOUS, &value, sizeof(value)) == 0;
}

bool UdtStreamSocket::bind(const SocketAddress& localAddress)
{
    if (!isValid())
        return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!localAddress.toSockaddr(&storage, &length))
        return false;
    // Other UDT sockets of the process may share the port (the rendezvous socket and its acceptor).
    bool reuse = true;
    UDT::setsockopt(m_handle, 0, UDT_REUSEADDR, &reuse, sizeof(reuse));
    if (UDT::bind(m_handle, reinterpret_cast<sockaddr*>(&storage), static_cast<int>(length)) != 0)
    {
        SystemError::setLastErrorCode(lastUdtError());
        return false;
    }
    return true;
}

bool UdtStreamSocket::setNonBlockingMode(bool /*value*/)
{
    return isValid();
}

bool UdtStreamSocket::setNoDelay(bool /*value*/)
{
    return isValid();
}

bool UdtStreamSocket::setKeepAlive(boost::optional<KeepAliveOptions> options)
{
    return isValid() && !options;
}

void UdtStreamSocket::connectAsync(const SocketAddress& address, ConnectHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, address](ConnectHandler handler) mutable
        {
            m_connectHandler = std::move(handler);
            const std::uint64_t generation = m_ioGeneration;
            if (!isValid())
            {
                post([this, generation]() { onConnectDone(generation, SystemError::badDescriptor); });
                return;
            }
            if (!m_writer)
                m_writer = std::make_unique<UdtWorkerThread>();
            m_writer->post([this, address, generation]() { doConnect(address, generation); });
        });
}

void UdtStreamSocket::readSomeAsync(QByteArray* buffer, ReadHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, buffer](ReadHandler handler) mutable
        {
            m_readBuffer = buffer;
            m_readHandler = std::move(handler);
            const std::uint64_t generation = m_ioGeneration;
            if (!m_receivedAhead.isEmpty())
            {
                QByteArray data = std::move(m_receivedAhead);
                m_receivedAhead.clear();
                post([this, generation, data = std::move(data)]() mutable
                    {
                        onReadDone(generation, SystemError::noError, std::move(data));
                    });
                return;
            }
            if (!m_connected || !isValid())
            {
                post([this, generation]() { onReadDone(generation, SystemError::notConnected, QByteArray()); });
                return;
            }
            if (!m_reader)
                m_reader = std::make_unique<UdtWorkerThread>();
            m_reader->post([this, generation]() { doRead(generation); });
        });
}

void UdtStreamSocket::waitReadableAsync(WaitHandler handler)
{
    // UDT cannot wait without receiving: the wait completes at once and the read that follows
    // does the waiting.
    dispatchOperation(std::move(handler),
        [this](WaitHandler handler) mutable
        {
            m_waitHandler = std::move(handler);
            const std::uint64_t generation = m_ioGeneration;
            post(
                [this, generation]()
                {
                    if (generation != m_ioGeneration || !m_waitHandler)
                        return;
                    auto waitHandler = std::move(m_waitHandler);
                    m_waitHandler = nullptr;
                    waitHandler(SystemError::noError);
                });
        });
}

void UdtStreamSocket::sendAsync(const QByteArray& buffer, SendHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, buffer](SendHandler handler) mutable
        {
            m_sendHandler = std::move(handler);
            const std::uint64_t generation = m_ioGeneration;
            if (!m_connected || !isValid())
            {
                post([this, generation]() { onSendDone(generation, SystemError::notConnected, 0); });
                return;
            }
            if (!m_writer)
                m_writer = std::make_unique<UdtWorkerThread>();
            m_writer->post([this, buffer, generation]() { doSend(buffer, generation); });
        });
}

void UdtStreamSocket::registerTimer(std::chrono::milliseconds timeout, TimerHandler handler)
{
    m_timer.start(timeout, std::move(handler));
}

void UdtStreamSocket::cancelTimer()
{
    m_timer.cancelSync();
}

void UdtStreamSocket::cancelIOSync()
{
    // A stop that comes first has cancelled everything already.
    executeInAioThreadSync([this]() { cancelIOInAioThread(); });
}

bool UdtStreamSocket::shutdown()
{
    // UDT has no half-close: closing makes pending reads end like an end of stream.
    m_closing = true;
    if (isValid())
        UDT::close(m_handle);
    return true;
}

SocketAddress UdtStreamSocket::getLocalAddress() const
{
    return isValid() ? udtAddress(m_handle, false) : SocketAddress();
}

SocketAddress UdtStreamSocket::getForeignAddress() const
{
    return isValid() && m_connected ? udtAddress(m_handle, true) : SocketAddress();
}

bool UdtStreamSocket::isConnected() const
{
    return m_connected;
}

void UdtStreamSocket::stopWhileInAioThread()
{
    // Dropping the handlers first means that results the workers have already posted find nobody
    // to call.
    cancelIOInAioThread();
    m_timer.pleaseStopSync(false);
    m_closing = true;
    // The workers notice m_closing within one UDT time-out.
    if (m_reader)
        m_reader->stop();
    if (m_writer)
        m_writer->stop();
    // The workers read m_handle without a lock, so it is closed and set to -1 after they have
    // stopped.
    closeHandle();
}

void UdtStreamSocket::setBlocking(bool value)
{
    UDT::setsockopt(m_handle, 0, UDT_SNDSYN, &value, sizeof(value));
    UDT::setsockopt(m_handle, 0, UDT_RCVSYN, &value, sizeof(value));
    if (value)
    {
        // A blocked send or receive returns after 100 ms with ETIMEOUT, which lets the worker's
        // loop look at m_closing.
        const int timeoutMs = static_cast<int>(kPollInterval.count());
        UDT::setsockopt(m_handle, 0, UDT_RCVTIMEO, &timeoutMs, sizeof(timeoutMs));
        UDT::setsockopt(m_handle, 0, UDT_SNDTIMEO, &timeoutMs, sizeof(timeoutMs));
    }
}

void UdtStreamSocket::doConnect(SocketAddress address, std::uint64_t generation)
{
    auto report = [this, generation](SystemError::ErrorCode errorCode)
    {
        post([this, generation, errorCode]() { onConnectDone(generation, errorCode); });
    };

    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!address.toSockaddr(&storage, &length))
        return report(SystemError::invalidData);

    // Connect without blocking and watch the socket, so that a close is noticed at once.
    setBlocking(false);
    // On a non-blocking socket, success means that the attempt is under way, not that the peer has
    // answered; the loop below finds that out.
    if (UDT::connect(m_handle, reinterpret_cast<sockaddr*>(&storage), static_cast<int>(length)) != 0)
        return report(lastUdtError());

    const int epoll = UDT::epoll_create();
    if (epoll < 0)
        return report(SystemError::noMemory);
    const int events = UDT_EPOLL_OUT | UDT_EPOLL_ERR;
    UDT::epoll_add_usock(epoll, m_handle, &events);
    const auto deadline = std::chrono::steady_clock::now() + m_connectTimeout;
    // This value remains if the deadline passes while the socket is still connecting. With the
    // default 30000 ms and waits of up to 100 ms, that is about 300 rounds.
    SystemError::ErrorCode result = SystemError::timedOut;
    while (!m_closing && std::chrono::steady_clock::now() < deadline)
    {
        std::set<UDTSOCKET> writable;
        UDT::epoll_wait(epoll, nullptr, &writable, kPollInterval.count());
        // The socket's state decides, not the set filled by epoll: CONNECTED ends the wait with
        // success, CONNECTING goes on, and another state, such as BROKEN, counts as refused.
        const UDTSTATUS state = UDT::getsockstate(m_handle);
        if (state == CONNECTED)
        {
            result = SystemError::noError;
            break;
        }
        if (state != CONNECTING)
        {
            result = SystemError::connectionRefused;
            break;
        }
    }
    UDT::epoll_remove_usock(epoll, m_handle);
    UDT::epoll_release(epoll);
    if (m_closing)
        return;
    if (result == SystemError::noError)
    {
        // The time-outs have to be in place before m_connected lets the I/O thread start reads and
        // sends, and both before the handler hears of the success.
        setBlocking(true);
        m_connected = true;
    }
    report(result);
}

void UdtStreamSocket::doRead(std::uint64_t generation)
{
    QByteArray data(kReadChunkSize, Qt::Uninitialized);
    while (!m_closing)
    {
        const int received = UDT::recv(m_handle, data.data(), data.size(), 0);
        if (received > 0)
        {
            // The array was allocated uninitialized at full size. If 1200 of the 16384 bytes
            // arrive, it is cut to 1200, so the unwritten rest is not delivered.
            data.resize(received);
            post([this, generation, data = std::move(data)]() mutable
                {
                    onReadDone(generation, SystemError::noError, std::move(data));
                });
            return;
        }
        const int code = UDT::getlasterror_code();
        if (code == UDT::ERRORINFO::EASYNCRCV || code == UDT::ERRORINFO::ETIMEOUT)
            continue; // the poll interval has passed with nothing to read
        // The peer's end becomes noError with an empty array, which onReadDone() passes on as a
        // read of 0 bytes.
        const SystemError::ErrorCode errorCode =
            isEndOfStream(code) ? SystemError::noError : lastUdtError();
        post([this, generation, errorCode]() { onReadDone(generation, errorCode, QByteArray()); });
        return;
    }
}

void UdtStreamSocket::doSend(QByteArray buffer, std::uint64_t generation)
{
    int offset = 0;
    while (!m_closing && offset < buffer.size())
    {
        // UDT may take part of the data. Of 50000 bytes it might accept 20000; the next round then
        // starts at offset 20000 with 30000 left. An empty buffer skips the loop and completes
        // with 0 bytes.
        const int sent = UDT::send(m_handle, buffer.constData() + offset, buffer.size() - offset, 0);
        if (sent > 0)
        {
            offset += sent;
            continue;
        }
        const int code = UDT::getlasterror_code();
        if (code == UDT::ERRORINFO::EASYNCSND || code == UDT::ERRORINFO::ETIMEOUT)
            continue; // the send buffer is full: wait for room
        // For a sender, a lost connection is an error, unlike for a reader. The count reported is
        // 0 even if UDT took some bytes in earlier rounds.
        const SystemError::ErrorCode errorCode =
            isEndOfStream(code) ? SystemError::connectionReset : lastUdtError();
        post([this, generation, errorCode]() { onSendDone(generation, errorCode, 0); });
        return;
    }
    if (m_closing)
        return;
    const std::size_t bytesSent = static_cast<std::size_t>(offset);
    post([this, generation, bytesSent]() { onSendDone(generation, SystemError::noError, bytesSent); });
}

void UdtStreamSocket::onConnectDone(std::uint64_t generation, SystemError::ErrorCode errorCode)
{
    if (generation != m_ioGeneration || !m_connectHandler)
        return;
    // The slot is emptied before the call, so the handler can start another operation without its
    // new handler being overwritten.
    auto handler = std::move(m_connectHandler);
    m_connectHandler = nullptr;
    handler(errorCode);
}

void UdtStreamSocket::onReadDone(
    std::uint64_t generation, SystemError::ErrorCode errorCode, QByteArray data)
{
    if (!m_readHandler)
    {
        // The read was cancelled while a worker had its bytes: keep them for the next read.
        m_receivedAhead.append(data);
        return;
    }
    // Say a read of generation 5 is cancelled and a new one starts with 6. If the old receive ends
    // empty, it is ignored here and the new read's receive reports the end itself. If it brings 40
    // bytes, the new read completes with them, and what its own receive gets later goes to the
    // read after it or into m_receivedAhead.
    if (generation != m_ioGeneration && data.isEmpty())
        return; // the outcome of a cancelled read; the current read has a receive of its own
    // Bytes of a cancelled read's worker go to the current read: the worker thread receives in
    // order, so nothing is reordered.
    auto handler = std::move(m_readHandler);
    m_readHandler = nullptr;
    QByteArray* buffer = m_readBuffer;
    m_readBuffer = nullptr;
    // Received bytes are added after whatever the caller's buffer already holds; the handler is
    // told the number of new bytes, not the buffer's size.
    if (buffer && !data.isEmpty())
        buffer->append(data);
    handler(errorCode, errorCode == SystemError::noError ? static_cast<std::size_t>(data.size()) : 0);
}

void UdtStreamSocket::onSendDone(
    std::uint64_t generation, SystemError::ErrorCode errorCode, std::size_t bytesSent)
{
    // A cancelled send may still finish on the worker; the comparison keeps its result from
    // completing a newer send. Bytes that UDT has taken are not recalled.
    if (generation != m_ioGeneration || !m_sendHandler)
        return;
    auto handler = std::move(m_sendHandler);
    m_sendHandler = nullptr;
    handler(errorCode, bytesSent);
}

void UdtStreamSocket::cancelIOInAioThread()
{
    // Later outcomes of the workers are of cancelled operations (a read's bytes are kept).
    ++m_ioGeneration;
    ReadHandler readHandler = std::move(m_readHandler);
    m_readHandler = nullptr;
    m_readBuffer = nullptr;
    SendHandler sendHandler = std::move(m_sendHandler);
    m_sendHandler = nullptr;
    ConnectHandler connectHandler = std::move(m_connectHandler);
    m_connectHandler = nullptr;
    WaitHandler waitHandler = std::move(m_waitHandler);
    m_waitHandler = nullptr;
    m_timer.cancelSync();
    // Every pending operation completes now, before the cancel or the stop returns.
    network::aio::completeInterrupted(connectHandler);
    network::aio::completeInterrupted(waitHandler);
    network::aio::completeInterrupted(readHandler);
    network::aio::completeInterrupted(sendHandler);
}

void UdtStreamSocket::closeHandle()
{
    // Makes a second call harmless: the stop and the destructor both come here.
    if (m_handle < 0)
        return;
    m_closing = true;
    UDT::close(m_handle);
    m_handle = -1;
}

} // namespace vela::hpm::test
