#pragma once

#include <functional>
#include <memory>

#include "base_stream_protocol_connection.h"

namespace vela::network::server {

/**
 * A stream protocol connection that hands each received message (a copy), body chunk and message
 * end to handler functions set by its user. A handler that is not set is skipped.
 */
template<typename Message, typename Parser, typename Serializer>
class BaseStreamProtocolConnectionEmbeddable:
    public BaseStreamProtocolConnection<
        BaseStreamProtocolConnectionEmbeddable<Message, Parser, Serializer>,
        Message, Parser, Serializer>
{
    using self_type = BaseStreamProtocolConnectionEmbeddable<Message, Parser, Serializer>;
    using base_type = BaseStreamProtocolConnection<self_type, Message, Parser, Serializer>;
    friend base_type;

public:
    BaseStreamProtocolConnectionEmbeddable(
        StreamConnectionHolder<self_type>* connectionManager,
        std::unique_ptr<AbstractStreamSocket> streamSocket)
        :
        base_type(connectionManager, std::move(streamSocket))
    {
    }

    void setMessageHandler(std::function<void(Message)> handler) { m_messageHandler = std::move(handler); }
    void setOnSomeMessageBodyAvailable(std::function<void(QByteArray)> handler) { m_bodyHandler = std::move(handler); }
    void setOnMessageEnd(std::function<void()> handler) { m_messageEndHandler = std::move(handler); }

    void processMessage(Message message) override
    {
        if (m_messageHandler)
            m_messageHandler(std::move(message));
    }

    void processSomeMessageBody(QByteArray messageBodyBuffer) override
    {
        if (m_bodyHandler)
            m_bodyHandler(std::move(messageBodyBuffer));
    }

    void processMessageEnd() override
    {
        if (m_messageEndHandler)
            m_messageEndHandler();
    }

protected:
    /** The parsed message is copied: the parser may still be filling it. */
    Message takeMessageToProcess() { return this->parsedMessage(); }

private:
    std::function<void(Message)> m_messageHandler; //< gets each parsed message
    std::function<void(QByteArray)> m_bodyHandler; //< gets body bytes as they arrive
    std::function<void()> m_messageEndHandler; //< told when a message is complete
};

} // namespace vela::network::server
