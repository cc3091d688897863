/*
 * Puts bytes that were already received in front of another stream socket and passes everything
 * else through to it. Each read or wait looks at m_injected first: while it holds bytes they are
 * the answer, and once it is empty the call goes to m_socket. Asynchronous calls answered from
 * m_injected are kept in m_operations, so cancelling and stopping have to interrupt those as well
 * as the ones pending in m_socket. Both sockets have to stay on the same AIO thread.
 */
#include "buffered_stream_socket.h"

namespace vela::network {

// The base class is initialized before the members, so the thread is read from the socket before
// it is moved away. The socket must not be null.
BufferedStreamSocket::BufferedStreamSocket(std::unique_ptr<AbstractStreamSocket> socket):
    AbstractStreamSocket(socket->getAioThread()),
    m_socket(std::move(socket))
{
}

BufferedStreamSocket::~BufferedStreamSocket()
{
    // Has to happen here: in a base class destructor the call to stopWhileInAioThread() would no
    // longer reach this class, and m_socket would already be destroyed.
    pleaseStopSync();
}

// Changes m_injected directly on the calling thread and takes no lock, so it must not run at the
// same time as a read. With "ab" still unread, injecting "cd" leaves "cd" for replace and "abcd"
// for append.
void BufferedStreamSocket::injectRecvData(QByteArray data, Inject inject)
{
    if (inject == Inject::replace)
        m_injected = std::move(data);
    else
        m_injected += data;
}

void BufferedStreamSocket::bindToAioThread(aio::AbstractAioThread* aioThread)
{
    AbstractStreamSocket::bindToAioThread(aioThread);
    m_socket->bindToAioThread(aioThread);
}

bool BufferedStreamSocket::bind(const SocketAddress& localAddress)
{
    return m_socket->bind(localAddress);
}

bool BufferedStreamSocket::setNonBlockingMode(bool value)
{
    return m_socket->setNonBlockingMode(value);
}

bool BufferedStreamSocket::setNoDelay(bool value)
{
    return m_socket->setNoDelay(value);
}

bool BufferedStreamSocket::setKeepAlive(boost::optional<KeepAliveOptions> options)
{
    return m_socket->setKeepAlive(options);
}

void BufferedStreamSocket::connectAsync(const SocketAddress& address, ConnectHandler handler)
{
    m_socket->connectAsync(address, std::move(handler));
}

void BufferedStreamSocket::readSomeAsync(QByteArray* buffer, ReadHandler handler)
{
    dispatchOperation(std::move(handler),
        [this, buffer](ReadHandler handler)
        {
            // Checked when the operation runs, not when it is requested, so bytes injected in
            // between are still noticed.
            if (m_injected.isEmpty())
            {
                m_socket->readSomeAsync(buffer, std::move(handler));
                return;
            }
            // Completion is queued, as for a real read, so that the caller is never re-entered.
            // The bytes go to the buffer when the read completes: an interrupted read leaves them
            // for the next one.
            auto completion = m_operations.add(std::move(handler));
            post(
                [this, buffer, completion]()
                {
                    if (!completion->isPending())
                        return;
                    // Measured when the completion runs, so it includes bytes appended since the
                    // read was requested. It must be taken before the clear below.
                    const std::size_t size = static_cast<std::size_t>(m_injected.size());
                    buffer->append(m_injected);
                    m_injected.clear();
                    // Comes last, so that a handler that reads again finds m_injected already
                    // emptied and gets new data from the wrapped socket.
                    completion->complete(SystemError::noError, size);
                });
        });
}

// One call never mixes the two sources: with 5 injected bytes it returns 5 even if the wrapped
// socket has more, and the next call reads from that socket.
std::ptrdiff_t BufferedStreamSocket::readAvailable(QByteArray* buffer)
{
    if (m_injected.isEmpty())
        return m_socket->readAvailable(buffer);
    const std::ptrdiff_t size = m_injected.size();
    buffer->append(m_injected);
    m_injected.clear();
    return size;
}

std::ptrdiff_t BufferedStreamSocket::peekAvailable(QByteArray* buffer)
{
    if (m_injected.isEmpty())
        return m_socket->peekAvailable(buffer);
    // The injected bytes are read with readAvailable(), which the caller falls back to.
    SystemError::setLastErrorCode(SystemError::notSupported);
    return -1;
}

bool BufferedStreamSocket::dropPeeked(std::size_t size)
{
    // Needs no check of m_injected: a peek succeeds only with bytes of the wrapped socket, so only
    // those can be dropped.
    return m_socket->dropPeeked(size);
}

std::ptrdiff_t BufferedStreamSocket::sendAvailable(const char* data, std::size_t size)
{
    return m_socket->sendAvailable(data, size);
}

void BufferedStreamSocket::waitReadableAsync(WaitHandler handler)
{
    dispatchOperation(std::move(handler),
        [this](WaitHandler handler)
        {
            // Injected bytes count as readable data. They are not consumed here and stay for the
            // read that follows.
            if (m_injected.isEmpty())
            {
                m_socket->waitReadableAsync(std::move(handler));
                return;
            }
            auto completion = m_operations.add(std::move(handler));
            post([completion]() { completion->complete(SystemError::noError); });
        });
}

void BufferedStreamSocket::sendAsync(const QByteArray& buffer, SendHandler handler)
{
    m_socket->sendAsync(buffer, std::move(handler));
}

void BufferedStreamSocket::registerTimer(std::chrono::milliseconds timeout, TimerHandler handler)
{
    m_socket->registerTimer(timeout, std::move(handler));
}

void BufferedStreamSocket::cancelTimer()
{
    m_socket->cancelTimer();
}

void BufferedStreamSocket::cancelIOSync()
{
    // An operation waits in m_operations or in m_socket, depending on whether m_injected was empty
    // when it started, so both have to be cancelled.
    executeInAioThreadSync([this]() { m_operations.interruptAll(); });
    m_socket->cancelIOSync();
}

bool BufferedStreamSocket::shutdown()
{
    return m_socket->shutdown();
}

SocketAddress BufferedStreamSocket::getLocalAddress() const
{
    return m_socket->getLocalAddress();
}

SocketAddress BufferedStreamSocket::getForeignAddress() const
{
    return m_socket->getForeignAddress();
}

bool BufferedStreamSocket::isConnected() const
{
    return m_socket->isConnected();
}

void BufferedStreamSocket::stopWhileInAioThread()
{
    m_operations.interruptAll();
    m_socket->pleaseStopSync();
}

} // namespace vela::network
