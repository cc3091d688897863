#pragma once

#include <chrono>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <utility>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/aio/basic_pollable.h"
#include "platform/socket/abstract_stream_socket.h"
#include "platform/utils/system_error.h"
#include "platform/utils/assert.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/log/log.h"
#include "buffer_pool.h"
#include "inactivity_deadlines.h"
#include "stream_connection_holder.h"
#include "stream_connection_limits.h"

namespace vela::network::server {

/**
 * An accepted stream connection on the I/O thread of its socket: owns the socket, runs the read
 * loop and the inactivity timer, sends buffers and tells its holder when it has finished.
 *
 * `Derived` (the protocol layer, through CRTP) supplies:
 *   void bytesReceived(QByteArray& buffer); // parses what was read
 *   void readyToSendData(); // the last buffer was sent, go on
 *
 * Lifetime (the rule of aio::BasicPollable): the connection never deletes itself, it asks the
 * holder to close it; the holder stops it there and then and owns it with deferred deletion
 * (aio::makeShared()), so that a call out of the connection (to the holder, to Derived, to a send
 * handler) never destroys it under its own call stack: after such a call the connection checks
 * isStopped() and touches nothing more. Its socket operations complete with
 * SystemError::interrupted when it takes the socket, finishes, stops or is destroyed; the
 * connection ignores those completions.
 *
 * Inactivity time-out: the connection is closed when nothing has been read for that long while
 * nothing is being sent, or when a send has made no progress for that long (a peer that stops
 * reading does not keep its connection for ever; reads meanwhile do not help it). The time-out
 * is a deadline of the thread's InactivityDeadlines, not a timer of the connection's own.
 *
 * The protocol layer may hold the read loop (suspendReading()) while it cannot take more input,
 * and let it go on (resumeReading()); the bytes of the last read stay in the buffer meanwhile.
 *
 * Reading: a connection waits for readability without a buffer; once woken it takes one from
 * the thread's pool and reads what waits at once, not through the event loop, unless the socket
 * only reads that way. A socket that can peeks the bytes (AbstractStreamSocket::peekAvailable())
 * and drops them from its queue once bytesReceived() has returned, so that the answers sent
 * meanwhile carry the acknowledgement of the request; others read them
 * (AbstractStreamSocket::readAvailable()). Peeked bytes are dropped before the socket is
 * handed over or closed, and a drop that fails finishes the connection. Sending: sendAtOnce()
 * gives the socket what it takes without waiting; sendBufAsync() sends the rest through the
 * event loop.
 */
template<typename Derived>
class BaseServerConnection: public aio::BasicPollable
{
public:
    static constexpr int kReadBufferCapacity = ReadBufferPool::kCapacity;

    BaseServerConnection(
        StreamConnectionHolder<Derived>* connectionManager,
        std::unique_ptr<AbstractStreamSocket> streamSocket)
        :
        aio::BasicPollable(streamSocket->getAioThread()),
        m_connectionManager(connectionManager),
        m_streamSocket(std::move(streamSocket)),
        m_inactivityDeadline(
            [](void* connection) { static_cast<BaseServerConnection*>(connection)->onInactivityTimeout(); },
            this)
    {
        bindToAioThread(m_streamSocket->getAioThread());
        // The read buffer is reserved when the first bytes arrive (see issueRead()): most
        // connections of a server sit idle, and an idle one should hold no buffer.
    }

    ~BaseServerConnection() override
    {
        m_inactivityDeadline.disarm();
        m_streamSocket.reset();
        callCloseHandlers();
        ReadBufferPool::give(&m_readBuffer);
    }

    void bindToAioThread(aio::AbstractAioThread* aioThread) override
    {
        // Nothing is pending meanwhile, the time-out included: it is armed again by the next read.
        m_inactivityDeadline.disarm();
        aio::BasicPollable::bindToAioThread(aioThread);
        if (m_streamSocket)
            m_streamSocket->bindToAioThread(aioThread);
    }

    /** Starts the read loop on the socket's thread (at once when called there). */
    void startReadingConnection(
        boost::optional<std::chrono::milliseconds> inactivityTimeout = boost::none)
    {
        dispatch([this, inactivityTimeout]() { startReadingInAioThread(inactivityTimeout); });
    }

    /** Adds a handler run once when the connection finishes. Call on the connection's thread. */
    void registerCloseHandler(utils::MoveOnlyFunc<void()> handler)
    {
        auto position = m_closeHandlers.before_begin();
        for (auto it = m_closeHandlers.begin(); it != m_closeHandlers.end(); ++it)
            position = it;
        m_closeHandlers.insert_after(position, std::move(handler));
    }

    /** Adds a handler that runs before those added so far. Call on the connection's thread. */
    void registerCloseHandlerFirst(utils::MoveOnlyFunc<void()> handler)
    {
        m_closeHandlers.push_front(std::move(handler));
    }

    /**
     * Cancels the socket's pending I/O, stops reading and hands the socket over. Call on the
     * connection's thread. Afterwards the connection neither reads nor sends.
     */
    virtual std::unique_ptr<AbstractStreamSocket> takeSocket()
    {
        // Taken while its read is parsed: the new owner must not read those bytes again. A drop
        // that fails leaves a failed connection, which the new owner's first read reports.
        dropPeekedBytes();
        m_isReading = false;
        m_inactivityDeadline.disarm();
        if (m_streamSocket)
            m_streamSocket->cancelIOSync();
        return std::move(m_streamSocket);
    }

    /** The socket; null once taken or stopped. */
    AbstractStreamSocket* socket() const { return m_streamSocket.get(); }

    SocketAddress getForeignAddress() const
    {
        return m_streamSocket ? m_streamSocket->getForeignAddress() : SocketAddress();
    }

    StreamConnectionHolder<Derived>* connectionManager() const { return m_connectionManager; }

    boost::optional<std::chrono::milliseconds> inactivityTimeout() const { return m_inactivityTimeout; }

    /**
     * Where the connection counts what it does about its limits; null: nowhere. Set before the
     * connection starts reading; the counters must outlive the connection.
     */
    void setCounters(StreamConnectionCounters* counters) { m_counters = counters; }
    StreamConnectionCounters* counters() const { return m_counters; }

    // What the connection holds and has done; call on the connection's thread.
    /** Whether the connection holds a read buffer (only while it has bytes to read or parse). */
    bool holdsReadBuffer() const { return m_readBuffer.capacity() > 0; }
    /** Reads that completed with bytes. */
    std::uint64_t readsCompleted() const { return m_readsCompleted; }
    /** Sends given to the socket. */
    std::uint64_t sendsStarted() const { return m_sendsStarted; }

protected:
    void stopWhileInAioThread() override
    {
        m_inactivityDeadline.disarm();
        dropPeekedBytes(); //< closed with bytes queued, the connection would be reset, not ended
        m_streamSocket.reset();
        callCloseHandlers();
    }

    /**
     * Sends what of `data` the socket takes at once (AbstractStreamSocket::sendAvailable()), with
     * no completion to wait for: the number of bytes sent, 0 when none went (the socket is full,
     * sends only through the event loop, or failed: sendBufAsync() then says how). Call while no
     * send is in progress. A send that went counts as activity, as a completed one does.
     */
    std::size_t sendAtOnce(const char* data, std::size_t size)
    {
        if (!m_streamSocket || m_isFinished || m_isSendingData)
            return 0;
        const std::ptrdiff_t sent = m_streamSocket->sendAvailable(data, size);
        if (sent <= 0)
            return 0;
        ++m_sendsStarted;
        if (m_inactivityTimeout)
            resetInactivityTimer();
        return static_cast<std::size_t>(sent);
    }

    /** Sends the whole of `buffer`, which must stay unchanged until readyToSendData(). */
    void sendBufAsync(const QByteArray& buffer)
    {
        if (!m_streamSocket || m_isFinished)
            return; //< taken, stopped or finished: nothing is sent any more
        // From now on the time-out measures the progress of this send, not the reads.
        m_isSendingData = true;
        if (m_inactivityTimeout)
            armInactivityTimer();
        m_bytesToSend = static_cast<std::size_t>(buffer.size());
        ++m_sendsStarted;
        m_streamSocket->sendAsync(buffer,
            [this](SystemError::ErrorCode errorCode, std::size_t count)
            {
                onBytesSent(errorCode, count);
            });
    }

    /**
     * Finishes the connection with `errorCode`: stops all its I/O (queued sends complete with
     * `errorCode`), asks the holder to close it, which stops and releases it, and runs the close
     * handlers (the stop runs them). A finished connection neither reads, sends nor arms its
     * timer again, so it never calls its holder a second time (the holder may be gone by then).
     * The holder's release is deferred (see the class comment): the connection is still whole,
     * though stopped, when closeConnection() returns.
     */
    void handleSocketError(SystemError::ErrorCode errorCode)
    {
        if (m_isFinished)
            return;
        if (errorCode == SystemError::noError)
        {
            VELA_ASSERT(false);
            callCloseHandlers();
            return;
        }
        m_isFinished = true;
        m_finishReason = errorCode;
        m_isReading = false;
        m_inactivityDeadline.disarm();
        if (m_streamSocket)
            m_streamSocket->cancelIOSync();
        sendsEnded(errorCode);
        m_connectionManager->closeConnection(errorCode, static_cast<Derived*>(this));
        callCloseHandlers();
    }

    /**
     * Nothing queued will be sent any more: the protocol layer completes what it holds with
     * `errorCode`. Called on the connection's thread, also by the stop of a connection being
     * destroyed (hence virtual, not through CRTP).
     */
    virtual void sendsEnded(SystemError::ErrorCode /*errorCode*/) {}

    /** Whether the connection has finished (handleSocketError ran). */
    bool isFinished() const { return m_isFinished; }

    /**
     * Holds the read loop: the read in progress (if any) completes and its bytes are handed to
     * bytesReceived() as usual, but no further read is started and the buffer is kept as it is
     * until resumeReading(). Call on the connection's thread.
     */
    void suspendReading() { m_isReadSuspended = true; }

    /** Lets the read loop go on after suspendReading(). Call on the connection's thread. */
    void resumeReading()
    {
        if (!m_isReadSuspended)
            return;
        m_isReadSuspended = false;
        if (!m_isReadHeld)
            return;
        m_isReadHeld = false;
        if (!m_isReading || !m_streamSocket || m_isFinished)
            return;
        // The held bytes are parsed: the buffer goes back until more bytes come.
        ReadBufferPool::give(&m_readBuffer);
        issueRead();
    }

    bool isReadSuspended() const { return m_isReadSuspended; }

private:
    Derived* derived() { return static_cast<Derived*>(this); }

    void startReadingInAioThread(boost::optional<std::chrono::milliseconds> inactivityTimeout)
    {
        if (!m_streamSocket || m_isFinished)
            return;
        if (inactivityTimeout)
        {
            m_inactivityTimeout = inactivityTimeout;
            resetInactivityTimer();
        }
        else
        {
            m_inactivityTimeout = boost::none;
            m_inactivityDeadline.disarm();
        }

        if (m_streamSocket->setNonBlockingMode(true))
        {
            m_isReading = true;
            m_readBuffer.resize(0);
            issueRead();
        }
        else
        {
            const SystemError::ErrorCode errorCode = SystemError::getLastOSErrorCode();
            m_streamSocket->post(
                [this, errorCode]() { onBytesRead(errorCode, static_cast<std::size_t>(-1)); });
        }
    }

    void onBytesRead(SystemError::ErrorCode errorCode, std::size_t bytesRead)
    {
        if (errorCode == SystemError::interrupted)
            return; //< taken, finished or stopped: the read loop has ended
        resetInactivityTimer();

        if (errorCode != SystemError::noError)
        {
            handleSocketError(errorCode);
            return;
        }

        VELA_ASSERT((size_t)m_readBuffer.size() == bytesRead);
        if (bytesRead > 0)
            ++m_readsCompleted;

        derived()->bytesReceived(m_readBuffer);
        if (this->isStopped())
            return;
        if (!dropPeekedBytes())
        {
            const SystemError::ErrorCode dropError = SystemError::getLastOSErrorCode();
            handleSocketError(dropError != SystemError::noError ? dropError : SystemError::connectionReset);
            return;
        }
        if (!m_isReadSuspended)
        {
            // A read that did not fill the buffer has most likely drained the socket: the
            // buffer goes back to the thread's pool, and the next read waits for bytes without
            // one. A full read keeps it for the bytes that follow.
            if (bytesRead < static_cast<std::size_t>(m_readBuffer.capacity()))
                ReadBufferPool::give(&m_readBuffer);
            else
                m_readBuffer.resize(0);
        }

        if (!m_isReading || !m_streamSocket || m_isFinished)
            return;

        if (bytesRead == 0)
        {
            handleSocketError(SystemError::connectionReset);
            return;
        }

        if (m_isReadSuspended)
        {
            // The protocol layer still works on these bytes: the buffer stays as it is.
            m_isReadHeld = true;
            return;
        }

        issueRead();
    }

    /**
     * Starts the next read into m_readBuffer. Without a buffer, waits for the socket to become
     * readable first and takes one from the thread's pool then: a connection that waits for
     * bytes holds none.
     */
    void issueRead()
    {
        if (m_readBuffer.capacity() == 0)
        {
            m_streamSocket->waitReadableAsync(
                [this](SystemError::ErrorCode errorCode) { onReadable(errorCode); });
            return;
        }
        m_streamSocket->readSomeAsync(&m_readBuffer,
            [this](SystemError::ErrorCode errorCode, std::size_t bytesRead)
            {
                onBytesRead(errorCode, bytesRead);
            });
    }

    void onReadable(SystemError::ErrorCode errorCode)
    {
        if (errorCode == SystemError::interrupted)
            return; //< taken, finished or stopped: the read loop has ended
        if (!m_isReading || !m_streamSocket || m_isFinished)
            return;
        if (errorCode != SystemError::noError)
        {
            onBytesRead(errorCode, 0); //< ends exactly as a failed read does
            return;
        }
        // Bytes wait: they are read here and now. A read through the event loop would cost a
        // queued completion and the objects of an operation for every request.
        m_readBuffer = ReadBufferPool::take();
        std::ptrdiff_t count = m_streamSocket->peekAvailable(&m_readBuffer);
        if (count > 0)
            m_peekedBytes = static_cast<std::uint32_t>(count);
        else if (count < 0 && SystemError::getLastOSErrorCode() == SystemError::notSupported)
            count = m_streamSocket->readAvailable(&m_readBuffer);
        if (count >= 0)
        {
            onBytesRead(SystemError::noError, static_cast<std::size_t>(count));
            return;
        }
        const SystemError::ErrorCode readError = SystemError::getLastOSErrorCode();
        if (readError == SystemError::wouldBlock)
        {
            // Woken for nothing after all: waits again without a buffer.
            ReadBufferPool::give(&m_readBuffer);
            issueRead();
            return;
        }
        if (readError == SystemError::notSupported)
        {
            issueRead(); //< this socket reads only through the event loop
            return;
        }
        onBytesRead(readError, 0); //< ends exactly as a failed read does
    }

    void onBytesSent(SystemError::ErrorCode errorCode, std::size_t count)
    {
        m_isSendingData = false;
        if (errorCode == SystemError::interrupted)
        {
            // Taken, finished or stopped: the protocol layer completes what it had queued.
            sendsEnded(m_isFinished ? m_finishReason : SystemError::interrupted);
            return;
        }
        if (m_inactivityTimeout)
            resetInactivityTimer();

        if (errorCode != SystemError::noError)
        {
            handleSocketError(errorCode);
            return;
        }
        VELA_ASSERT(count == m_bytesToSend);
        derived()->readyToSendData();
    }

    /** After a read: restarts the time-out, unless it measures a send in progress. */
    void resetInactivityTimer()
    {
        if (m_isSendingData)
            return;
        armInactivityTimer();
    }

    void armInactivityTimer()
    {
        if (!m_inactivityTimeout || !m_streamSocket || m_isFinished)
            return;
        m_inactivityDeadline.arm(this->getAioThread(), *m_inactivityTimeout);
    }

    void onInactivityTimeout()
    {
        if (m_isSendingData)
        {
            if (m_counters)
                ++m_counters->stalledSendCloses;
            VELA_DEBUG(this, "Closing connection from %1: a send made no progress for %2 ms",
                getForeignAddress(), (qint64) m_inactivityTimeout->count());
        }
        else
        {
            VELA_DEBUG(this, "Closing connection from %1: inactive for %2 ms",
                getForeignAddress(), (qint64) m_inactivityTimeout->count());
        }
        handleSocketError(SystemError::timedOut);
    }

    /**
     * Removes the bytes of the last read from the socket's queue when that read only peeked
     * them; false, with the OS error set, when they could not all be removed.
     */
    bool dropPeekedBytes()
    {
        const std::size_t size = std::exchange(m_peekedBytes, 0u);
        return size == 0 || !m_streamSocket || m_streamSocket->dropPeeked(size);
    }

    void callCloseHandlers()
    {
        auto handlers = std::move(m_closeHandlers);
        m_closeHandlers.clear();
        for (auto& handler: handlers)
        {
            if (handler)
                handler();
        }
    }

private:
    StreamConnectionHolder<Derived>* m_connectionManager; //< the owner, not owned
    std::unique_ptr<AbstractStreamSocket> m_streamSocket; //< owned; null once taken or stopped
    QByteArray m_readBuffer; //< received bytes; each read appends into it from size 0; from ReadBufferPool, none while waiting
    std::size_t m_bytesToSend = 0; //< size of the buffer given to the last send
    std::uint64_t m_readsCompleted = 0; //< see readsCompleted()
    std::uint64_t m_sendsStarted = 0; //< see sendsStarted()
    std::forward_list<utils::MoveOnlyFunc<void()>> m_closeHandlers; //< run once, in order
    boost::optional<std::chrono::milliseconds> m_inactivityTimeout; //< none: no inactivity time-out
    InactivityDeadlines::Deadline m_inactivityDeadline; //< armed while the time-out runs
    StreamConnectionCounters* m_counters = nullptr; //< not owned; may be null
    bool m_isSendingData = false; //< a send is in progress (the inactivity timer measures it)
    bool m_isReading = false; //< the read loop runs; cleared when the socket is taken
    bool m_isReadSuspended = false; //< suspendReading(): no new read is started
    bool m_isReadHeld = false; //< a read completed while suspended: resumeReading() starts the next
    bool m_isFinished = false; //< the holder has been asked to close the connection
    SystemError::ErrorCode m_finishReason = SystemError::noError; //< why it finished
    /** Bytes of the last read still queued in the socket (peeked); at most a read buffer. */
    std::uint32_t m_peekedBytes = 0;
};

} // namespace vela::network::server
