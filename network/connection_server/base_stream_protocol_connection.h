#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>
#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "base_server_connection.h"
#include "buffer_pool.h"
#include "platform/aio/timer.h"
#include "platform/socket/buffered_stream_socket.h"
#include "platform/utils/log/log.h"
#include "platform/utils/assert.h"
#include "platform/utils/parser_state.h"

namespace vela::network::server {

/**
 * A stream connection that parses received bytes into messages and serialises outgoing messages
 * one after another through a queue.
 *
 * Parser: setMessage(Message*), utils::ParserState parse(const QByteArray&, std::size_t* consumed),
 * reset(), QByteArray fetchMessageBody().
 * Serializer: setMessage(const Message*), utils::SerializerState serialize(QByteArray* buffer,
 * std::size_t* bytesWritten), writing at most up to the buffer's capacity.
 *
 * Hooks that `Derived` may hide (CRTP, not virtual): Message takeMessageToProcess() (moves the
 * parsed message out by default) and bool onParserFailed(), called when a message fails to parse.
 * It returns whether parsing goes on: true (the default) when the parser consumed the bad message
 * whole and the next one starts right behind it, so that the messages after it in the same read
 * are parsed too; false stops parsing that read (the connection decides whether to close).
 *
 * Sending: a message is serialised when it is queued, into chunks that go to the socket one
 * after another, so the queue holds bytes, not messages, and its size is known exactly. Answers
 * leave together: while the messages of one read are being parsed, their answers gather and go
 * in one send when the read is used up (or parsing stops, or the queue reaches the cap); while a
 * send is in flight, the answers behind it gather in the next chunk, which grows up to
 * kMaxSendSize bytes and then goes in one send. A chunk goes to the socket at once
 * (sendAtOnce()) when no completion handler waits for its bytes and the cap does not hold
 * reading; what the socket does not take then, and every other chunk, is sent through the event
 * loop. A chunk starts as a kWriteBufferCapacity buffer
 * of the thread's SendChunkPool and goes back there when the queue is empty, so a quiet
 * connection holds no send buffer (nor, see BaseServerConnection, a read buffer). A completion handler runs exactly once: with noError once the last byte of its
 * message has been sent; with the connection's error when it finishes first; with
 * SystemError::interrupted when the socket is taken, the connection stops or is destroyed first
 * (inside takeSocket(), the stop or the destructor), or when it was sent to a connection that no
 * longer sends.
 *
 * Limits (StreamConnectionLimits, set by the server before the connection starts reading):
 * - with a cap on queued bytes, a connection whose queue grows over the cap stops parsing (at a
 *   message boundary) and reading until the queue has drained below half of it. Between two
 *   messages of one read, parsing also goes back to the I/O thread's queue unless the message
 *   was answered at once, so that an answer posted there is counted before the next message is
 *   parsed: the queue never grows past the cap by more than the answer to one message (plus
 *   answers given later from other threads);
 * - a message whose first bytes have been parsed and which is not complete within the incomplete
 *   message time-out closes the connection (timedOut, debug line).
 */
template<typename Derived, typename Message, typename Parser, typename Serializer>
class BaseStreamProtocolConnection: public BaseServerConnection<Derived>
{
    using base_type = BaseServerConnection<Derived>;
    friend base_type;

public:
    static constexpr int kWriteBufferCapacity = SendChunkPool::kCapacity;
    /** Bytes of one send at most; a chunk grows up to this while the one before it is sent. */
    static constexpr int kMaxSendSize = 64 * 1024;

    BaseStreamProtocolConnection(
        StreamConnectionHolder<Derived>* connectionManager,
        std::unique_ptr<AbstractStreamSocket> streamSocket)
        :
        base_type(connectionManager, std::move(streamSocket))
    {
        m_parser.setMessage(&m_message);
        // Chunks of the send queue come from the thread's pool when a message is queued.
    }

    ~BaseStreamProtocolConnection() override
    {
        // Stopped while the send queue still exists: its handlers complete (interrupted) first.
        this->pleaseStopSync();
    }

    void bindToAioThread(aio::AbstractAioThread* aioThread) override
    {
        base_type::bindToAioThread(aioThread);
        if (m_incompleteMessageTimer)
            m_incompleteMessageTimer->bindToAioThread(aioThread);
    }

    /** Call before the connection starts reading. */
    void setStreamLimits(const StreamConnectionLimits& limits) { m_limits = limits; }
    const StreamConnectionLimits& streamLimits() const { return m_limits; }

    /** Bytes serialised and not yet written to the socket. Call on the connection's thread. */
    std::size_t queuedOutgoingBytes() const { return m_queuedBytes; }

    /** Whether the connection holds send buffers (only while bytes wait to be sent). */
    bool holdsSendBuffers() const { return m_sendQueue && !m_sendQueue->chunks.empty(); }

    /** Whether reading is paused because the send queue is over the cap. Connection's thread. */
    bool isReadingPausedBySendQueue() const { return m_isPausedBySendQueue; }

    /**
     * Queues `message`; callable from any thread. `handler` (may be empty) runs once, on the
     * connection's thread (see the class comment).
     */
    void sendMessage(Message message, std::function<void(SystemError::ErrorCode)> handler)
    {
        if (this->isInSelfAioThread() && !this->isStopped())
        {
            queueMessage(message, std::move(handler));
            return;
        }
        // Crosses threads: the connection may stop or die before this runs.
        this->getAioThread()->post(
            [this, stopped = this->stoppedToken(), message = std::move(message),
                handler = std::move(handler)]() mutable
            {
                if (!stopped->load(std::memory_order_acquire))
                    queueMessage(message, std::move(handler));
                else if (handler)
                    handler(SystemError::interrupted);
            });
    }

    void sendMessage(Message message)
    {
        sendMessage(std::move(message), nullptr);
    }

    /**
     * Queues `bytes`, whole messages serialised already (by another thread, say), behind what is
     * queued, under the same cap as sendMessage(); callable from any thread.
     */
    void sendBytes(QByteArray bytes)
    {
        if (this->isInSelfAioThread() && !this->isStopped())
        {
            queueBytes(bytes);
            return;
        }
        // Crosses threads: the connection may stop or die before this runs.
        this->postOrOnStopped([this, bytes = std::move(bytes)]() { queueBytes(bytes); }, nullptr);
    }

    /**
     * Takes the socket away. Bytes received and not yet parsed are not lost: the socket is
     * wrapped so that they are read again first.
     */
    std::unique_ptr<AbstractStreamSocket> takeSocket() override
    {
        if (m_incompleteMessageTimer)
            m_incompleteMessageTimer->cancelSync();
        auto socket = base_type::takeSocket();
        sendsEnded(SystemError::interrupted);
        if (!socket || m_dataToParse.length == 0)
            return socket;
        auto buffered = std::make_unique<BufferedStreamSocket>(std::move(socket));
        buffered->injectRecvData(
            QByteArray(m_readBufferData + m_dataToParse.offset, (int) m_dataToParse.length),
            BufferedStreamSocket::Inject::replace);
        m_dataToParse = {};
        return buffered;
    }

    virtual void processMessage(Message message) = 0;
    virtual void processSomeMessageBody(QByteArray /*messageBodyBuffer*/) {}
    virtual void processMessageEnd() {}

protected:
    Message takeMessageToProcess() { return std::move(m_message); }
    bool onParserFailed() { return true; }

    /** The message being parsed. */
    const Message& parsedMessage() const { return m_message; }
    const Parser& parser() const { return m_parser; }
    /** The parser, for limits and modes that the concrete connection sets. */
    Parser& messageParser() { return m_parser; }

    void stopWhileInAioThread() override
    {
        if (m_incompleteMessageTimer)
            m_incompleteMessageTimer->pleaseStopSync();
        base_type::stopWhileInAioThread();
        sendsEnded(SystemError::interrupted);
    }

private:
    /** A handler waiting for the bytes of its message to be sent. */
    struct Completion
    {
        std::uint64_t endPosition = 0; //< stream position just behind the message's last byte
        std::function<void(SystemError::ErrorCode)> handler;
    };

    /** The received bytes not yet consumed by the parser: a window over the read buffer. */
    struct DataWindow
    {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    Derived* derived() { return static_cast<Derived*>(this); }

    // Called by the base through CRTP.
    void bytesReceived(QByteArray& buffer)
    {
        m_readBufferData = buffer.constData();
        m_dataToParse = {0, static_cast<std::size_t>(buffer.size())};
        if (m_dataToParse.length == 0)
        {
            // The end of the stream: the parser is told once.
            const bool goOn = invokeMessageParser();
            if (this->isStopped())
                return;
            if (goOn)
                m_dataToParse = {};
            return;
        }
        parseReceivedData();
    }

    /**
     * Parses what is left of the read. Stops at a message boundary (holding the read loop, the
     * bytes stay in the window) while the send queue holds parsing back; lets the read loop go
     * on once the window is used up or parsing has stopped for good.
     */
    void parseReceivedData()
    {
        m_isParsingRead = true;
        while (m_dataToParse.length > 0)
        {
            if (isInputHeldBack())
            {
                // Over the cap the queue is already being sent; a yield keeps gathering.
                if (m_isPausedBySendQueue)
                {
                    m_isParsingRead = false;
                    sendNextChunk();
                    if (this->isStopped())
                        return;
                }
                this->suspendReading();
                return;
            }
            const bool goOn = invokeMessageParser();
            if (this->isStopped())
                return;
            if (!goOn)
            {
                // Parsing of this read stops; what is left stays for takeSocket(), in a copy of
                // its own: the read buffer goes back to the pool.
                keepUnparsedBytes();
                endOfParsedInput();
                return;
            }
        }
        m_dataToParse = {};
        endOfParsedInput();
    }

    /** The read is done with (used up, or parsing stopped): gathered answers go, reading goes on. */
    void endOfParsedInput()
    {
        m_isParsingRead = false;
        sendNextChunk();
        if (this->isStopped())
            return;
        this->resumeReading();
    }

    void keepUnparsedBytes()
    {
        if (m_dataToParse.length == 0 || m_readBufferData == m_unparsedBytes.constData())
            return;
        m_unparsedBytes = QByteArray(
            m_readBufferData + m_dataToParse.offset, static_cast<int>(m_dataToParse.length));
        m_readBufferData = m_unparsedBytes.constData();
        m_dataToParse.offset = 0;
    }

    /** Whether the next message must wait for the send queue. */
    bool isInputHeldBack() const
    {
        return !m_messageInProgress && (m_isPausedBySendQueue || m_isYieldPending);
    }

    /** Goes on with parsing and reading when nothing holds them back any more. */
    void resumeParsingIfAllowed()
    {
        if (isInputHeldBack() || !this->isReadSuspended())
            return;
        parseReceivedData();
    }

    /**
     * After a complete message with more bytes behind it: the rest of the read is parsed from the
     * I/O thread's queue, behind whatever the message has posted there (its answer), so that the
     * cap sees that answer before the next message is parsed. A message answered at once (its
     * answer is queued already, and the cap has seen it) needs no yield: the answers to one read
     * then leave together.
     */
    void yieldBetweenMessagesIfNeeded()
    {
        if (m_limits.maxQueuedOutgoingBytes == 0 || m_isYieldPending || m_dataToParse.length == 0
            || m_queuedSinceReport)
        {
            return;
        }
        m_isYieldPending = true;
        this->post(
            [this]()
            {
                m_isYieldPending = false;
                resumeParsingIfAllowed();
            });
    }

    bool invokeMessageParser()
    {
        std::size_t bytesProcessed = 0;
        const QByteArray data = QByteArray::fromRawData(
            m_readBufferData + m_dataToParse.offset, static_cast<int>(m_dataToParse.length));
        const utils::ParserState state = m_parser.parse(data, &bytesProcessed);
        if (bytesProcessed > m_dataToParse.length)
            bytesProcessed = m_dataToParse.length;
        m_dataToParse.offset += bytesProcessed;
        m_dataToParse.length -= bytesProcessed;

        switch (state)
        {
            case utils::ParserState::readingMessage:
            case utils::ParserState::needMoreData:
                VELA_ASSERT(m_dataToParse.length == 0, "m_dataToParse.isEmpty()");
                if (bytesProcessed > 0)
                    noteMessageInProgress();
                return true;

            case utils::ParserState::readingBody:
                noteMessageInProgress();
                if (!reportMessageIfNeeded())
                    return false;
                return reportMsgBodyIfHaveSome();

            case utils::ParserState::done:
            {
                if (!reportMessageIfNeeded() || !reportMsgBodyIfHaveSome())
                    return false;
                derived()->processMessageEnd();
                if (this->isStopped())
                    return false;
                startNextMessage();
                yieldBetweenMessagesIfNeeded();
                return true;
            }

            case utils::ParserState::failed:
            {
                const bool goOn = derived()->onParserFailed();
                if (this->isStopped() || !goOn || this->isFinished())
                    return false;
                // The bad message failed alone: the parser starts afresh on the bytes behind it.
                startNextMessage();
                return true;
            }

            default:
                return true;
        }
    }

    /** The parser and the message start over, for the message that follows. */
    void startNextMessage()
    {
        m_parser.reset();
        m_message = Message();
        m_parser.setMessage(&m_message);
        m_messageReported = false;
        m_messageInProgress = false;
        if (m_incompleteMessageTimer)
            m_incompleteMessageTimer->cancelSync();
    }

    /** The parser holds part of a message: its deadline runs from its first bytes. */
    void noteMessageInProgress()
    {
        if (m_messageInProgress)
            return;
        m_messageInProgress = true;
        const auto timeout = m_limits.incompleteMessageTimeout;
        if (timeout <= std::chrono::milliseconds::zero())
            return;
        if (!m_incompleteMessageTimer)
            m_incompleteMessageTimer = std::make_unique<aio::Timer>(this->getAioThread());
        m_incompleteMessageTimer->start(timeout,
            [this, timeout](SystemError::ErrorCode errorCode)
            {
                if (errorCode != SystemError::noError)
                    return; //< interrupted: the message completed, or the connection ended
                if (this->counters())
                    ++this->counters()->incompleteMessageCloses;
                VELA_DEBUG(this, "Closing connection from %1: a message stayed incomplete for %2 ms",
                    this->getForeignAddress(), (qint64) timeout.count());
                this->handleSocketError(SystemError::timedOut);
            });
    }

    bool reportMessageIfNeeded()
    {
        if (m_messageReported)
            return true;
        m_queuedSinceReport = false;
        derived()->processMessage(derived()->takeMessageToProcess());
        if (this->isStopped())
            return false;
        m_messageReported = true;
        return true;
    }

    bool reportMsgBodyIfHaveSome()
    {
        QByteArray body = m_parser.fetchMessageBody();
        if (body.isEmpty())
            return true;
        derived()->processSomeMessageBody(std::move(body));
        return !this->isStopped();
    }

    /**
     * The chunk that serialised bytes go to: the last one unless it is being sent or full; a full
     * one grows (doubling) up to kMaxSendSize.
     */
    QByteArray* writableChunk()
    {
        if (!m_sendQueue)
            m_sendQueue = std::make_unique<SendQueue>();
        auto& chunks = m_sendQueue->chunks;
        const bool lastIsWaiting = !chunks.empty() && !(m_isChunkInFlight && chunks.size() == 1);
        if (lastIsWaiting)
        {
            QByteArray& last = chunks.back();
            if (last.size() < last.capacity())
                return &last;
            if (last.capacity() < kMaxSendSize)
            {
                last.reserve(std::min(last.capacity() * 2, kMaxSendSize));
                return &last;
            }
        }
        chunks.push_back(SendChunkPool::take());
        return &chunks.back();
    }

    void queueMessage(const Message& message, std::function<void(SystemError::ErrorCode)> handler)
    {
        if (!this->socket() || this->isFinished() || this->isStopped())
        {
            // Taken, stopped or finished: nothing is sent any more. Queued, so that the caller
            // is never re-entered.
            if (handler)
                this->getAioThread()->post([handler = std::move(handler)]() { handler(SystemError::interrupted); });
            return;
        }

        // Serialisation is done within this call: the serializer lives only as long.
        Serializer serializer;
        serializer.setMessage(&message);
        std::size_t messageBytes = 0;
        for (;;)
        {
            QByteArray* chunk = writableChunk();
            std::size_t bytesWritten = 0;
            const utils::SerializerState state = serializer.serialize(chunk, &bytesWritten);
            messageBytes += bytesWritten;
            if (state != utils::SerializerState::needMoreBufferSpace)
                break;
            if (bytesWritten == 0 && chunk->size() < chunk->capacity())
            {
                VELA_ASSERT(false);
                // The serializer makes no progress: asking again would loop for ever. The
                // connection ends from its queue: queueing never runs close handlers inline.
                serializer.setMessage(nullptr);
                this->post([this]() { this->handleSocketError(SystemError::invalidData); });
                return;
            }
        }
        serializer.setMessage(nullptr);
        noteQueued(messageBytes, std::move(handler));
    }

    void queueBytes(const QByteArray& bytes)
    {
        if (!this->socket() || this->isFinished() || this->isStopped())
            return; //< taken, stopped or finished: nothing is sent any more
        const std::size_t size = static_cast<std::size_t>(bytes.size());
        for (std::size_t offset = 0; offset < size;)
        {
            QByteArray* chunk = writableChunk();
            const std::size_t room = static_cast<std::size_t>(chunk->capacity() - chunk->size());
            VELA_ASSERT(room > 0);
            const std::size_t count = std::min(std::max<std::size_t>(room, 1), size - offset);
            chunk->append(bytes.constData() + offset, static_cast<int>(count));
            offset += count;
        }
        noteQueued(size, nullptr);
    }

    /** Accounts for `bytes` just queued: the completion, the cap, and the send. */
    void noteQueued(std::size_t bytes, std::function<void(SystemError::ErrorCode)> handler)
    {
        m_queuedBytes += bytes;
        m_serializedPosition += bytes;
        m_queuedSinceReport = true;
        if (handler)
            m_sendQueue->completions.push_back(Completion{m_serializedPosition, std::move(handler)});
        if (this->counters())
            this->counters()->notePeakQueuedBytes(m_queuedBytes);

        const std::size_t cap = m_limits.maxQueuedOutgoingBytes;
        if (cap > 0 && m_queuedBytes > cap && !m_isPausedBySendQueue)
        {
            m_isPausedBySendQueue = true;
            if (this->counters())
                ++this->counters()->readPauses;
            VELA_VERBOSE(this, "Connection from %1 stops reading: %2 bytes queued to send (cap %3)",
                this->getForeignAddress(), (qint64) m_queuedBytes, (qint64) cap);
        }

        // Answers to the messages of the read being parsed go together when it is done.
        if (!m_isParsingRead || m_isPausedBySendQueue)
            sendNextChunk();
    }

    /**
     * Gives the first chunk to the socket unless one is being sent. What the socket takes at once
     * is done with here, when no handler waits for its bytes and the cap does not hold reading
     * (both want the completion of a send); the rest goes through the event loop.
     */
    void sendNextChunk()
    {
        if (m_isChunkInFlight || !m_sendQueue || m_sendQueue->chunks.empty())
            return;
        auto& chunks = m_sendQueue->chunks;
        while (!chunks.empty() && m_sendQueue->completions.empty() && !m_isPausedBySendQueue)
        {
            QByteArray& chunk = chunks.front();
            const std::size_t size = static_cast<std::size_t>(chunk.size());
            const std::size_t sent = this->sendAtOnce(chunk.constData(), size);
            m_sentPosition += sent;
            m_queuedBytes -= sent;
            if (sent < size)
            {
                chunk.remove(0, static_cast<int>(sent)); //< the rest waits for the socket
                break;
            }
            SendChunkPool::give(&chunk);
            chunks.pop_front();
        }
        if (chunks.empty())
        {
            releaseEmptyQueues();
            return;
        }
        m_isChunkInFlight = true;
        this->sendBufAsync(chunks.front());
    }

    // Called by the base through CRTP once the last buffer has been sent.
    void readyToSendData()
    {
        VELA_ASSERT(m_isChunkInFlight && m_sendQueue && !m_sendQueue->chunks.empty());
        if (!m_isChunkInFlight || !m_sendQueue || m_sendQueue->chunks.empty())
            return;
        m_isChunkInFlight = false;
        auto& chunks = m_sendQueue->chunks;
        const std::size_t sent = static_cast<std::size_t>(chunks.front().size());
        m_sentPosition += sent;
        m_queuedBytes -= sent;
        SendChunkPool::give(&chunks.front());
        chunks.pop_front();

        // A handler may queue more (the queue stays) or end the connection (then it returns).
        while (m_sendQueue && !m_sendQueue->completions.empty()
            && m_sendQueue->completions.front().endPosition <= m_sentPosition)
        {
            auto handler = std::move(m_sendQueue->completions.front().handler);
            m_sendQueue->completions.pop_front();
            handler(SystemError::noError);
            if (this->isStopped() || !this->socket() || this->isFinished())
                return;
        }

        sendNextChunk();
        releaseEmptyQueues();

        if (m_isPausedBySendQueue && m_queuedBytes < m_limits.maxQueuedOutgoingBytes / 2)
        {
            m_isPausedBySendQueue = false;
            VELA_VERBOSE(this, "Connection from %1 reads again: %2 bytes queued to send",
                this->getForeignAddress(), (qint64) m_queuedBytes);
            resumeParsingIfAllowed();
        }
    }

    /**
     * Once everything is sent the send queue goes: a quiet connection that has answered keeps no
     * send queue (the next answer makes it again).
     */
    void releaseEmptyQueues()
    {
        if (m_sendQueue && m_sendQueue->chunks.empty() && m_sendQueue->completions.empty())
            m_sendQueue.reset();
    }

    void sendsEnded(SystemError::ErrorCode errorCode) override
    {
        m_isChunkInFlight = false;
        m_queuedBytes = 0;
        // Nothing is queued while the handlers run (the connection no longer sends).
        const std::unique_ptr<SendQueue> queue = std::move(m_sendQueue);
        if (!queue)
            return;
        for (QByteArray& chunk: queue->chunks)
            SendChunkPool::give(&chunk);
        queue->chunks.clear();
        for (auto& completion: queue->completions)
        {
            if (completion.handler)
                completion.handler(errorCode);
        }
    }

    /** What is waiting to be sent; exists only while something is (see releaseEmptyQueues()). */
    struct SendQueue
    {
        /** Serialised bytes to send, front first; the front one is being sent while m_isChunkInFlight. */
        boost::container::deque<QByteArray, void,
            boost::container::deque_options_t<boost::container::block_size<4u>>> chunks;
        /** Handlers of queued messages, in the order of their messages. */
        boost::container::deque<Completion, void,
            boost::container::deque_options_t<boost::container::block_size<2u>>> completions;
    };

    Message m_message; //< the message being parsed, filled in place by the parser
    Parser m_parser; //< points at m_message
    StreamConnectionLimits m_limits; //< see StreamConnectionLimits
    /**
     * The send queue, made by the first message queued and dropped once everything is sent: an
     * idle connection holds only this pointer of it.
     */
    std::unique_ptr<SendQueue> m_sendQueue;
    /** Bytes left unparsed when parsing stopped for good, kept for takeSocket(). */
    QByteArray m_unparsedBytes;
    std::size_t m_queuedBytes = 0; //< bytes in the send queue's chunks
    std::uint64_t m_serializedPosition = 0; //< bytes serialised since the connection started
    std::uint64_t m_sentPosition = 0; //< bytes sent since the connection started
    std::unique_ptr<aio::Timer> m_incompleteMessageTimer; //< made when first needed
    bool m_messageReported = false; //< m_message has been handed to processMessage
    bool m_messageInProgress = false; //< the parser holds part of a message
    bool m_isChunkInFlight = false; //< the send queue's first chunk is being sent
    bool m_isParsingRead = false; //< the messages of a read are being parsed: answers gather
    bool m_isPausedBySendQueue = false; //< over the cap: no parsing nor reading until half drained
    bool m_isYieldPending = false; //< the rest of the read is parsed from the I/O thread's queue
    bool m_queuedSinceReport = false; //< something was queued since the last message was reported
    DataWindow m_dataToParse; //< received bytes not yet consumed by the parser
    const char* m_readBufferData = nullptr; //< data of the read buffer m_dataToParse refers to
};

} // namespace vela::network::server
