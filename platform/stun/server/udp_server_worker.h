#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/socket.h>

#include <QtCore/QByteArray>

#include "platform/aio/basic_pollable.h"
#include "platform/socket/udp_socket.h"
#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_serializer.h"

namespace vela::stun {

class UdpServerConnection;

/**
 * One UDP socket of a UdpServer, on one I/O thread. Reads datagrams in batches (recvmmsg),
 * hands each valid STUN message to the dispatcher and sends the answers given during a batch in
 * one sendmmsg. Buffers and headers are reused; each request gets a connection object of its own,
 * which the socket does not keep. Nothing is kept per sender.
 *
 * The kernel spreads senders over the sockets of a server by a hash of their addresses, unevenly:
 * one socket may have datagrams waiting while the threads of the others have nothing to do. A
 * socket whose read took a whole batch is behind; the sockets of the server on other threads
 * then read from it as well, each once its own is read empty, a few datagrams at a time, and
 * answer what they read as their own (from the same address and port). The socket asks them when it falls behind, so that
 * threads that sleep help too.
 *
 * Answers leave from a second socket of the same address (bindSender()) that no poller watches
 * and that the server keeps out of the kernel's spread: the kernel wakes a socket's watchers
 * each time a datagram sent from it is freed, so answers sent from the watched socket would cost
 * a wake-up call each.
 */
class UdpServerWorker:
    public network::aio::BasicPollable,
    public std::enable_shared_from_this<UdpServerWorker>
{
public:
    static constexpr int kBatchSize = 32;
    /** One byte more than the largest STUN message, to tell an over-long datagram. */
    static constexpr int kDatagramBufferSize = static_cast<int>(kMaxMessageSize) + 1;

    /**
     * What a socket shares with its siblings so that they read from it: it outlives the socket
     * for as long as a sibling holds it.
     */
    struct SharedReading
    {
        /** The last read from the socket took a whole batch: datagrams may wait. Any thread. */
        alignas(64) std::atomic<bool> behind{false};
        /** A helpSiblings() is queued to the socket's thread at a sibling's asking. */
        std::atomic<bool> helpQueued{false};
        /**
         * Guards `fd` against the socket's closing. Siblings only try it: none ever waits for
         * another's socket.
         */
        std::mutex mutex;
        int fd = -1; //< the socket while it receives, for the siblings; -1 otherwise
    };

    /** A socket of the same server on another I/O thread. */
    struct Sibling
    {
        network::aio::AbstractAioThread* thread = nullptr; //< the sibling's thread (lives for the process)
        std::weak_ptr<UdpServerWorker> worker;
        std::shared_ptr<SharedReading> reading; //< the sibling's
    };
    using Siblings = std::vector<Sibling>;

    UdpServerWorker(MessageDispatcher* dispatcher, network::aio::AbstractAioThread* aioThread);
    ~UdpServerWorker() override;

    /**
     * The sockets of the same server on the I/O threads (this one among them). They are bound to
     * the same address, so a datagram leaves with the same source from any of them: an answer
     * without a handler given on one of those threads goes out from that thread's socket instead
     * of crossing to this one. Set once, before receiving starts.
     */
    void setSiblings(std::shared_ptr<const Siblings> siblings);
    /** This socket as its siblings see it. */
    Sibling asSibling();

    /** Binds with SO_REUSEPORT, so that every worker of a server shares the address. */
    bool bind(const SocketAddress& address);
    /**
     * Binds the socket that answers leave from to the same address (after bind(); on success
     * every answer leaves from it). It drops whatever reaches it: the server must steer every
     * datagram to the receiving sockets before any worker calls this (see UdpServer::bind).
     */
    bool bindSender();
    /** The receiving socket's descriptor, for the server's setup of the group. */
    int receivingHandle() const { return m_socket.nativeHandle(); }
    /** The bound address, with the real port; fixed once bound, so any thread may ask. */
    SocketAddress address() const;
    /**
     * Asks for a receive buffer of `bytes` (SO_RCVBUF, past net.core.rmem_max with
     * SO_RCVBUFFORCE when the process may) and returns the size the kernel granted, in the same
     * units (the kernel keeps twice that for its own bookkeeping); -1 on failure.
     */
    int setReceiveBufferSize(int bytes);

    void startReceiving();
    /** When it returns no further datagram is read; answers can still be sent. */
    void stopReceivingSync();

    /** Sends `message` to `destination` from this socket; callable from any thread. */
    void sendTo(
        const sockaddr_storage& destination,
        socklen_t destinationLength,
        Message message,
        std::function<void(SystemError::ErrorCode)> handler);

    /** Sends `message` under `transactionId` to `destination` from this socket; any thread. */
    void sendEncodedTo(
        const sockaddr_storage& destination,
        socklen_t destinationLength,
        const EncodedMessage& message,
        const QByteArray& transactionId);

protected:
    void stopWhileInAioThread() override;

private:
    struct OutgoingDatagram
    {
        QByteArray data; //< serialised message; capacity reused
        sockaddr_storage destination{}; //< where it goes
        socklen_t destinationLength = 0; //< size of destination
        std::function<void(SystemError::ErrorCode)> handler; //< may be empty
    };

    /** The socket of this server on the calling thread when it is another live one, else null. */
    std::shared_ptr<UdpServerWorker> siblingOnCallingThread() const;
    /** As enqueue(), for an encoded message under `transactionId`. */
    void sendEncodedHere(
        const sockaddr_storage& destination, socklen_t destinationLength,
        const EncodedMessage& message, const QByteArray& transactionId);
    void waitForDatagrams();
    void onReadable(SystemError::ErrorCode errorCode);
    /** Reads up to `limit` datagrams from `fd` into the buffers: the count, as recvmmsg() returns it. */
    int receiveBatch(int fd, int limit = kBatchSize);
    /** Dispatches the `count` datagrams read, then sends the answers given meanwhile. */
    void processBatch(int count);
    /** Records whether `sibling`'s socket is behind; when it falls behind, asks the others. */
    void setBehind(const Sibling& sibling, bool behind);
    /**
     * Reads from the siblings that are behind, a few datagrams at a time and a few batches' worth
     * at most, with a look at this socket's own after each bite; on this thread.
     */
    void helpSiblings();
    /** Reads and works on one batch of this socket's own; true when it took a whole batch. */
    bool readOwnBatch();
    /** Lets the siblings read from the socket (its descriptor), or not; on this thread. */
    void shareSocket(bool share);
    void processDatagram(int index);
    std::shared_ptr<UdpServerConnection> connectionFor(const sockaddr_storage& sender, socklen_t length);
    /** Queues `message` on this socket (its thread) for the end of the batch, or a flush soon. */
    void enqueue(const sockaddr_storage& destination, socklen_t length, const Message& message,
        std::function<void(SystemError::ErrorCode)> handler);
    /** The next free entry of m_outgoing, taken. */
    OutgoingDatagram& nextOutgoing();
    void scheduleFlush();
    void flush();
    void closeSender();

    MessageDispatcher* m_dispatcher; //< not owned
    std::shared_ptr<const Siblings> m_siblings; //< set before receiving starts, then only read
    const Sibling* m_self = nullptr; //< this socket's entry in m_siblings
    std::shared_ptr<SharedReading> m_reading = std::make_shared<SharedReading>(); //< see SharedReading
    network::UdpSocket m_socket; //< bound with SO_REUSEPORT
    int m_sendFd = -1; //< answers leave from it when bound (bindSender); closed on stop
    SocketAddress m_address; //< what m_socket is bound to; set by bind() only
    bool m_receiving = false; //< the read loop runs
    bool m_inBatch = false; //< answers given now wait for the end of the batch
    bool m_flushScheduled = false; //< a flush is queued on the thread

    std::vector<char> m_recvBuffers; //< kBatchSize buffers of kDatagramBufferSize
    std::array<mmsghdr, kBatchSize> m_recvHeaders{}; //< for recvmmsg
    std::array<iovec, kBatchSize> m_recvVectors{}; //< one per buffer
    std::array<sockaddr_storage, kBatchSize> m_senders{}; //< filled by recvmmsg
    Message m_message; //< parsing target, reused

    std::vector<OutgoingDatagram> m_outgoing; //< answers to send; grows, never shrinks
    std::size_t m_outgoingCount = 0; //< used entries of m_outgoing
    std::vector<mmsghdr> m_sendHeaders; //< for sendmmsg
    std::vector<iovec> m_sendVectors; //< one per outgoing datagram
    std::vector<std::function<void(SystemError::ErrorCode)>> m_completions; //< handlers of a flush
};

} // namespace vela::stun
