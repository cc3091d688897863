#include "udp_server_worker.h"

#include <cerrno>
#include <future>
#include <mutex>
#include <utility>

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"
#include "platform/utils/log/log.h"
#include "udp_server_connection.h"

namespace vela::stun {

namespace {

/** Batches read in a row before other work of the thread gets its turn. */
constexpr int kMaxBatchesPerWakeUp = 8;
/**
 * Datagrams read from a sibling's socket at a time. Between two such bites the helper looks at
 * its own socket: its own senders wait for one bite at most, not for a whole batch of the
 * sibling's.
 */
constexpr int kHelpBatchSize = 4;
/** Room for most answers (a Binding answer takes 52 bytes at most); larger ones grow it. */
constexpr int kReservedAnswerSize = 256;

} // namespace

UdpServerWorker::UdpServerWorker(
    MessageDispatcher* dispatcher, network::aio::AbstractAioThread* aioThread)
    :
    network::aio::BasicPollable(aioThread),
    m_dispatcher(dispatcher),
    m_socket(aioThread),
    m_recvBuffers(static_cast<std::size_t>(kBatchSize) * kDatagramBufferSize)
{
    // Each slot is tied once to its buffer, vector and sender address, and every recvmmsg call
    // reuses these pointers, so the arrays must not be reallocated. Slot 2, for example, starts at
    // byte 2 * kDatagramBufferSize.
    for (int i = 0; i < kBatchSize; ++i)
    {
        m_recvVectors[i].iov_base = m_recvBuffers.data() + static_cast<std::size_t>(i) * kDatagramBufferSize;
        m_recvVectors[i].iov_len = kDatagramBufferSize;
        m_recvHeaders[i].msg_hdr.msg_iov = &m_recvVectors[i];
        m_recvHeaders[i].msg_hdr.msg_iovlen = 1;
        m_recvHeaders[i].msg_hdr.msg_name = &m_senders[i];
    }
}

UdpServerWorker::~UdpServerWorker()
{
    pleaseStopSync();
    closeSender(); //< when the worker never ran on its thread
}

bool UdpServerWorker::bind(const SocketAddress& address)
{
    if (!m_socket.setReusePortFlag(true)
        || !m_socket.bind(address)
        || !m_socket.setNonBlockingMode(true))
    {
        return false;
    }
    m_address = m_socket.getLocalAddress();
    return true;
}

bool UdpServerWorker::bindSender()
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (m_sendFd >= 0 || !m_address.toSockaddr(&address, &length))
        return false;
    const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Nothing is ever read from it: whatever reaches it anyway (a broadcast, or a datagram
    // steered while the group changes) is dropped at once instead of filling its queue.
    sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    const sock_fprog dropProgram{1, dropAll};
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &dropProgram, sizeof(dropProgram)) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        const SystemError::ErrorCode errorCode = SystemError::getLastOSErrorCode();
        ::close(fd);
        SystemError::setLastErrorCode(errorCode);
        return false;
    }
    m_sendFd = fd;
    return true;
}

void UdpServerWorker::closeSender()
{
    if (m_sendFd >= 0)
        ::close(std::exchange(m_sendFd, -1));
}

int UdpServerWorker::setReceiveBufferSize(int bytes)
{
    const int fd = m_socket.nativeHandle();
    const auto granted =
        [fd]()
        {
            int doubled = 0;
            socklen_t length = sizeof(doubled);
            if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &doubled, &length) != 0)
                return -1;
            return doubled / 2;
        };
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0)
        return -1;
    int size = granted();
    if (size >= 0 && size < bytes)
    {
        // SO_RCVBUF stops at net.core.rmem_max; with CAP_NET_ADMIN the limit does not apply.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0)
            size = granted();
    }
    return size;
}

void UdpServerWorker::setSiblings(std::shared_ptr<const Siblings> siblings)
{
    m_siblings = std::move(siblings);
    m_self = nullptr;
    for (const Sibling& sibling: *m_siblings)
    {
        if (sibling.reading == m_reading)
            m_self = &sibling;
    }
}

UdpServerWorker::Sibling UdpServerWorker::asSibling()
{
    return Sibling{getAioThread(), weak_from_this(), m_reading};
}

std::shared_ptr<UdpServerWorker> UdpServerWorker::siblingOnCallingThread() const
{
    if (!m_siblings)
        return nullptr;
    for (const Sibling& sibling: *m_siblings)
    {
        if (!sibling.thread->isInSelfThread())
            continue;
        auto worker = sibling.worker.lock();
        // Stopped ones send nothing: the answer then takes the way through this socket's thread.
        return worker && worker.get() != this && !worker->isStopped() ? worker : nullptr;
    }
    return nullptr;
}

SocketAddress UdpServerWorker::address() const
{
    return m_address;
}

void UdpServerWorker::startReceiving()
{
    dispatch(
        [this]()
        {
            if (m_receiving)
                return;
            m_receiving = true;
            shareSocket(true);
            waitForDatagrams();
        });
}

void UdpServerWorker::stopReceivingSync()
{
    auto stop =
        [this]()
        {
            m_receiving = false;
            shareSocket(false);
            m_socket.cancelIOSync();
        };
    if (isInSelfAioThread())
    {
        stop();
        return;
    }
    std::promise<void> done;
    getAioThread()->post(
        [stopped = stoppedToken(), &stop, &done]()
        {
            if (!stopped->load())
                stop();
            done.set_value();
        });
    done.get_future().wait();
}

void UdpServerWorker::sendTo(
    const sockaddr_storage& destination,
    socklen_t destinationLength,
    Message message,
    std::function<void(SystemError::ErrorCode)> handler)
{
    m_dispatcher->counters().countAnswer(message);
    if (isInSelfAioThread())
    {
        enqueue(destination, destinationLength, message, std::move(handler));
        return;
    }
    // A handler is owed on this socket's thread; without one, the calling thread's own socket
    // of this server sends it.
    if (!handler)
    {
        if (const auto sibling = siblingOnCallingThread())
        {
            sibling->enqueue(destination, destinationLength, message, nullptr);
            return;
        }
    }
    // Crosses threads: the worker may stop before this runs; the handler is told then.
    getAioThread()->post(
        [self = shared_from_this(), destination, destinationLength, message = std::move(message),
            handler = std::move(handler)]() mutable
        {
            if (self->isStopped())
            {
                if (handler)
                    handler(SystemError::interrupted);
                return;
            }
            self->enqueue(destination, destinationLength, message, std::move(handler));
        });
}

void UdpServerWorker::sendEncodedTo(
    const sockaddr_storage& destination,
    socklen_t destinationLength,
    const EncodedMessage& message,
    const QByteArray& transactionId)
{
    m_dispatcher->counters().countAnswerInSlot(message.answerSlot);
    if (isInSelfAioThread())
    {
        sendEncodedHere(destination, destinationLength, message, transactionId);
        return;
    }
    if (const auto sibling = siblingOnCallingThread())
    {
        sibling->sendEncodedHere(destination, destinationLength, message, transactionId);
        return;
    }
    QByteArray data;
    message.writeTo(transactionId, &data);
    getAioThread()->post(
        [self = shared_from_this(), destination, destinationLength, data = std::move(data)]() mutable
        {
            if (self->isStopped())
                return;
            OutgoingDatagram& datagram = self->nextOutgoing();
            datagram.data = std::move(data);
            datagram.destination = destination;
            datagram.destinationLength = destinationLength;
            datagram.handler = nullptr;
            if (!self->m_inBatch)
                self->scheduleFlush();
        });
}

void UdpServerWorker::sendEncodedHere(
    const sockaddr_storage& destination, socklen_t destinationLength,
    const EncodedMessage& message, const QByteArray& transactionId)
{
    OutgoingDatagram& datagram = nextOutgoing();
    message.writeTo(transactionId, &datagram.data);
    datagram.destination = destination;
    datagram.destinationLength = destinationLength;
    datagram.handler = nullptr;
    if (!m_inBatch)
        scheduleFlush();
}

void UdpServerWorker::stopWhileInAioThread()
{
    m_receiving = false;
    shareSocket(false); //< no sibling reads the descriptor once it is closed
    m_socket.pleaseStopSync();
    closeSender();
    // Answers queued and not sent yet complete now, before the stop returns.
    const std::size_t count = std::exchange(m_outgoingCount, 0);
    for (std::size_t i = 0; i < count; ++i)
    {
        auto handler = std::move(m_outgoing[i].handler);
        m_outgoing[i].handler = nullptr;
        if (handler)
            handler(SystemError::interrupted);
    }
}

void UdpServerWorker::waitForDatagrams()
{
    m_socket.waitReadableAsync(
        [this](SystemError::ErrorCode errorCode) { onReadable(errorCode); });
}

void UdpServerWorker::onReadable(SystemError::ErrorCode errorCode)
{
    if (errorCode == SystemError::interrupted || !m_receiving)
        return; //< receiving stops (stopReceivingSync, or the worker stops)
    if (errorCode != SystemError::noError)
    {
        VELA_DEBUG(this, "Waiting for datagrams failed: %1", SystemError::toString(errorCode));
        waitForDatagrams();
        return;
    }

    bool readEmpty = false;
    for (int batch = 0; batch < kMaxBatchesPerWakeUp && m_receiving && !readEmpty; ++batch)
        readEmpty = !readOwnBatch();
    if (readEmpty)
        helpSiblings();
    if (m_receiving)
        waitForDatagrams();
}

int UdpServerWorker::receiveBatch(int fd, int limit)
{
    for (auto& header: m_recvHeaders)
    {
        header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        header.msg_hdr.msg_flags = 0;
        header.msg_len = 0;
    }
    int count = 0;
    do
        count = ::recvmmsg(fd, m_recvHeaders.data(), static_cast<unsigned int>(limit), MSG_DONTWAIT, nullptr);
    while (count < 0 && errno == EINTR);
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        VELA_DEBUG(this, "Reading datagrams failed: %1", SystemError::getLastOSErrorText());
    return count;
}

void UdpServerWorker::processBatch(int count)
{
    m_inBatch = true;
    for (int i = 0; i < count && m_receiving; ++i)
        processDatagram(i);
    m_inBatch = false;
    flush();
}

void UdpServerWorker::setBehind(const Sibling& sibling, bool behind)
{
    // Written only when it changes: the siblings read it each time their socket is read empty.
    if (sibling.reading->behind.load(std::memory_order_relaxed) == behind)
        return;
    sibling.reading->behind.store(behind, std::memory_order_relaxed);
    if (!behind)
        return;
    for (const Sibling& other: *m_siblings)
    {
        if (other.reading == sibling.reading || other.reading->helpQueued.exchange(true))
            continue;
        other.thread->post(
            [worker = other.worker]()
            {
                const auto helper = worker.lock();
                if (!helper)
                    return;
                helper->m_reading->helpQueued.store(false);
                if (helper->m_receiving && !helper->isStopped())
                    helper->helpSiblings();
            });
    }
}

void UdpServerWorker::helpSiblings()
{
    if (!m_siblings)
        return;
    int budget = kMaxBatchesPerWakeUp * kBatchSize / kHelpBatchSize;
    for (const Sibling& sibling: *m_siblings)
    {
        if (sibling.reading == m_reading)
            continue;
        while (budget > 0 && m_receiving && sibling.reading->behind.load(std::memory_order_relaxed))
        {
            int count = 0;
            {
                std::unique_lock<std::mutex> lock(sibling.reading->mutex, std::try_to_lock);
                if (!lock.owns_lock() || sibling.reading->fd < 0)
                    break;
                count = receiveBatch(sibling.reading->fd, kHelpBatchSize);
            }
            --budget;
            if (count < kHelpBatchSize)
                setBehind(sibling, false);
            if (count > 0)
                processBatch(count); //< answered from this socket, as datagrams of its own
            if (count < kHelpBatchSize)
                break;
            if (readOwnBatch())
                return; //< behind itself now: its own come first, and the others help it
        }
    }
}

bool UdpServerWorker::readOwnBatch()
{
    if (!m_receiving)
        return false;
    const int count = receiveBatch(m_socket.nativeHandle());
    const bool behind = count == kBatchSize;
    // Said before the batch is worked on, which may take long.
    if (m_self)
        setBehind(*m_self, behind);
    if (count > 0)
        processBatch(count);
    return behind;
}

void UdpServerWorker::shareSocket(bool share)
{
    const int fd = share ? m_socket.nativeHandle() : -1;
    const std::lock_guard<std::mutex> lock(m_reading->mutex);
    m_reading->fd = fd;
    if (!share)
        m_reading->behind.store(false, std::memory_order_relaxed);
}

void UdpServerWorker::processDatagram(int index)
{
    const mmsghdr& header = m_recvHeaders[index];
    const char* data = static_cast<const char*>(m_recvVectors[index].iov_base);
    const std::size_t size = header.msg_len;

    if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || size >= static_cast<std::size_t>(kDatagramBufferSize))
    {
        m_dispatcher->counters().countParseError(MessageCounters::Transport::udp);
        VELA_DEBUG(this, "Dropped a datagram larger than %1 bytes from %2", (int) kMaxMessageSize,
            SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&m_senders[index]),
                header.msg_hdr.msg_namelen).toString());
        return;
    }

    // Most datagrams are plain Binding requests: answered from their bytes, without a parse or
    // a connection object, in the answer's own buffer.
    OutgoingDatagram& answer = nextOutgoing();
    if (m_dispatcher->answerPlainBinding(data, size,
        reinterpret_cast<const sockaddr*>(&m_senders[index]), header.msg_hdr.msg_namelen, &answer.data))
    {
        answer.destination = m_senders[index];
        answer.destinationLength = header.msg_hdr.msg_namelen;
        answer.handler = nullptr;
        return;
    }
    --m_outgoingCount; //< the entry taken above stays unused

    QString errorText;
    if (!MessageParser::parseDatagram(data, size, &m_message, &errorText))
    {
        m_dispatcher->counters().countParseError(MessageCounters::Transport::udp);
        VELA_DEBUG(this, "Dropped an invalid STUN datagram of %1 bytes from %2: %3", (int) size,
            SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&m_senders[index]),
                header.msg_hdr.msg_namelen).toString(),
            errorText);
        return;
    }

    m_dispatcher->dispatchRequest(
        connectionFor(m_senders[index], header.msg_hdr.msg_namelen), std::move(m_message));
    m_message.clear();
}

std::shared_ptr<UdpServerConnection> UdpServerWorker::connectionFor(
    const sockaddr_storage& sender, socklen_t length)
{
    // A new object per request: a handler may keep the one it got (strongly or weakly) well
    // after the request, and it must go on naming that request's sender. Reusing an object that
    // nothing holds strongly would still redirect the weak references to it.
    return std::make_shared<UdpServerConnection>(weak_from_this(), getAioThread(), sender, length);
}

void UdpServerWorker::enqueue(
    const sockaddr_storage& destination, socklen_t length, const Message& message,
    std::function<void(SystemError::ErrorCode)> handler)
{
    OutgoingDatagram& datagram = nextOutgoing();
    MessageSerializer::serializeDatagram(message, &datagram.data);
    datagram.destination = destination;
    datagram.destinationLength = length;
    datagram.handler = std::move(handler);
    if (!m_inBatch)
        scheduleFlush();
}

UdpServerWorker::OutgoingDatagram& UdpServerWorker::nextOutgoing()
{
    if (m_outgoingCount == m_outgoing.size())
    {
        m_outgoing.emplace_back();
        // Reserved, a buffer keeps its memory when the next answer is written into it.
        m_outgoing.back().data.reserve(kReservedAnswerSize);
    }
    return m_outgoing[m_outgoingCount++];
}

void UdpServerWorker::scheduleFlush()
{
    // Several answers queued before the posted task runs share one flush.
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    post(
        [this]()
        {
            // Cleared first, so that a completion handler run by flush() can schedule the next
            // one.
            m_flushScheduled = false;
            flush();
        });
}

void UdpServerWorker::flush()
{
    if (m_outgoingCount == 0)
        return;

    const std::size_t count = m_outgoingCount;
    if (m_sendHeaders.size() < count)
    {
        m_sendHeaders.resize(count);
        m_sendVectors.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        OutgoingDatagram& datagram = m_outgoing[i];
        m_sendVectors[i].iov_base = datagram.data.data();
        m_sendVectors[i].iov_len = static_cast<std::size_t>(datagram.data.size());
        mmsghdr& header = m_sendHeaders[i];
        header = mmsghdr{};
        header.msg_hdr.msg_name = &datagram.destination;
        header.msg_hdr.msg_namelen = datagram.destinationLength;
        header.msg_hdr.msg_iov = &m_sendVectors[i];
        header.msg_hdr.msg_iovlen = 1;
    }

    const int fd = m_sendFd >= 0 ? m_sendFd : m_socket.nativeHandle();
    std::vector<SystemError::ErrorCode> results;
    bool anyHandler = false;
    for (std::size_t i = 0; i < count; ++i)
        anyHandler = anyHandler || static_cast<bool>(m_outgoing[i].handler);
    if (anyHandler)
        results.assign(count, SystemError::noError);

    std::size_t sent = 0;
    while (sent < count)
    {
        const int n = ::sendmmsg(fd, m_sendHeaders.data() + sent,
            static_cast<unsigned int>(count - sent), MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // The datagram at `sent` could not go (full buffer, unreachable destination): UDP is
        // lossy, the peer will retransmit. Skip it and go on with the rest.
        const SystemError::ErrorCode errorCode = fd < 0 ? SystemError::badDescriptor : errno;
        if (errorCode == EINTR)
            continue;
        VELA_DEBUG(this, "Failed to send a STUN answer: %1", SystemError::toString(errorCode));
        if (anyHandler)
            results[sent] = errorCode;
        ++sent;
    }

    m_outgoingCount = 0;
    if (!anyHandler)
        return;

    m_completions.clear();
    for (std::size_t i = 0; i < count; ++i)
        m_completions.push_back(std::move(m_outgoing[i].handler));
    auto completions = std::move(m_completions);
    m_completions.clear();
    for (std::size_t i = 0; i < completions.size(); ++i)
    {
        if (completions[i])
            completions[i](results[i]);
    }
}

} // namespace vela::stun
