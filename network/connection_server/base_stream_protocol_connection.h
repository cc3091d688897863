#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>
#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "base_server_connection.h"
#include "destruction_watch.h"
#include "platform/socket/buffered_stream_socket.h"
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
 */
template<typename Derived, typename Message, typename Parser, typename Serializer>
class BaseStreamProtocolConnection: public BaseServerConnection<Derived>
{
    using base_type = BaseServerConnection<Derived>;
    friend base_type;

public:
    static constexpr int kWriteBufferCapacity = 4 * 1024;

    BaseStreamProtocolConnection(
        StreamConnectionHolder<Derived>* connectionManager,
        std::unique_ptr<AbstractStreamSocket> streamSocket)
        :
        base_type(connectionManager, std::move(streamSocket))
    {
        m_parser.setMessage(&m_message);
        // The write buffer is reserved by the first send (readyToSendData()).
    }

    ~BaseStreamProtocolConnection() override
    {
        m_watchSlot.markDestroyed();
    }

    /** Queues `message`; callable from any thread. `handler` runs once it has been written. */
    void sendMessage(Message message, std::function<void(SystemError::ErrorCode)> handler)
    {
        SendTask task;
        task.message = std::move(message);
        task.handler = std::move(handler);
        this->dispatch(
            [this, task = std::move(task)]() mutable
            {
                m_sendQueue.push_back(std::move(task));
                if (m_sendQueue.size() == 1)
                    processAnotherSendTaskIfAny();
            });
    }

    void sendMessage(Message message)
    {
        sendMessage(std::move(message), nullptr);
    }

    /**
     * Takes the socket away. Bytes received and not yet parsed are not lost: the socket is
     * wrapped so that they are read again first.
     */
    std::unique_ptr<AbstractStreamSocket> takeSocket() override
    {
        auto socket = base_type::takeSocket();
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

private:
    struct SendTask
    {
        boost::optional<Message> message; //< what to send
        std::function<void(SystemError::ErrorCode)> handler; //< may be empty
        bool sendIssued = false; //< the serializer has been given the message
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
        DestructionWatch watch(&m_watchSlot);
        bool goOn = true;
        if (m_dataToParse.length == 0)
        {
            goOn = invokeMessageParser();
        }
        else
        {
            while (m_dataToParse.length > 0)
            {
                goOn = invokeMessageParser();
                if (watch.objectDestroyed())
                    return;
                if (!goOn)
                    break;
            }
        }
        if (watch.objectDestroyed())
            return;
        if (goOn)
            m_dataToParse = {};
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
                return true;

            case utils::ParserState::readingBody:
                if (!reportMessageIfNeeded())
                    return false;
                return reportMsgBodyIfHaveSome();

            case utils::ParserState::done:
            {
                if (!reportMessageIfNeeded() || !reportMsgBodyIfHaveSome())
                    return false;
                {
                    DestructionWatch watch(&m_watchSlot);
                    derived()->processMessageEnd();
                    if (watch.objectDestroyed())
                        return false;
                }
                startNextMessage();
                return true;
            }

            case utils::ParserState::failed:
            {
                DestructionWatch watch(&m_watchSlot);
                const bool goOn = derived()->onParserFailed();
                if (watch.objectDestroyed() || !goOn || this->isFinished())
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
    }

    bool reportMessageIfNeeded()
    {
        if (m_messageReported)
            return true;
        DestructionWatch watch(&m_watchSlot);
        derived()->processMessage(derived()->takeMessageToProcess());
        if (watch.objectDestroyed())
            return false;
        m_messageReported = true;
        return true;
    }

    bool reportMsgBodyIfHaveSome()
    {
        QByteArray body = m_parser.fetchMessageBody();
        if (body.isEmpty())
            return true;
        DestructionWatch watch(&m_watchSlot);
        derived()->processSomeMessageBody(std::move(body));
        return !watch.objectDestroyed();
    }

    void processAnotherSendTaskIfAny()
    {
        if (m_sendQueue.empty() || m_sendQueue.front().sendIssued)
            return;
        SendTask& task = m_sendQueue.front();
        task.sendIssued = true;
        m_serializer.setMessage(&*task.message);
        m_serializerState = utils::SerializerState::needMoreBufferSpace;
        readyToSendData();
    }

    // Called by the base through CRTP once the last buffer has been sent.
    void readyToSendData()
    {
        m_writeBuffer.resize(0);
        if (m_serializerState == utils::SerializerState::needMoreBufferSpace)
        {
            if (m_writeBuffer.capacity() < kWriteBufferCapacity)
                m_writeBuffer.reserve(kWriteBufferCapacity); //< once: kept for the connection's life
            std::size_t bytesWritten = 0;
            m_serializerState = m_serializer.serialize(&m_writeBuffer, &bytesWritten);
            if (m_serializerState == utils::SerializerState::needMoreBufferSpace && bytesWritten == 0)
            {
                VELA_ASSERT(false);
                // The serializer makes no progress: sending again would loop for ever.
                this->handleSocketError(SystemError::invalidData);
                return;
            }
            this->sendBufAsync(m_writeBuffer);
            return;
        }

        VELA_ASSERT(!m_sendQueue.empty());
        if (m_sendQueue.empty())
            return;
        auto handler = std::move(m_sendQueue.front().handler);
        m_serializer.setMessage(nullptr);
        m_sendQueue.pop_front();
        if (handler)
        {
            DestructionWatch watch(&m_watchSlot);
            handler(SystemError::noError);
            if (watch.objectDestroyed())
                return;
        }
        processAnotherSendTaskIfAny();
    }

    Message m_message; //< the message being parsed, filled in place by the parser
    Parser m_parser; //< points at m_message
    Serializer m_serializer; //< serialises the front task of the queue
    utils::SerializerState m_serializerState = utils::SerializerState::done; //< of m_serializer
    QByteArray m_writeBuffer; //< serialised bytes being sent; capacity 4096, reserved by the first send
    /**
     * Messages to send, front first. Boost's deque allocates nothing until the first message
     * (std::deque allocates ~560 bytes at construction, on every connection, idle or not), and
     * blocks of two tasks keep what a connection holds after its first send small: the queue
     * rarely holds more than one.
     */
    boost::container::deque<SendTask, void,
        boost::container::deque_options_t<boost::container::block_size<2u>>> m_sendQueue;
    DestructionWatch::Slot m_watchSlot; //< watches around calls into Derived
    bool m_messageReported = false; //< m_message has been handed to processMessage
    DataWindow m_dataToParse; //< received bytes not yet consumed by the parser
    const char* m_readBufferData = nullptr; //< data of the read buffer m_dataToParse refers to
};

} // namespace vela::network::server
