#pragma once

#include <functional>
#include <memory>

#include "network/connection_server/base_stream_protocol_connection.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"

namespace vela::stun {

/**
 * A STUN connection over a byte stream (TCP, or an HTTP tunnel): every message read is handed to
 * the dispatcher; answers go back through the send queue.
 *
 * Create it with create(): the shared object is owned with deferred deletion (the lifetime rule of
 * aio::BasicPollable), so it is always destroyed on its I/O thread, after any call stack of its
 * own has unwound, whichever thread drops the last reference.
 *
 * A stream whose framing is lost (the parser met an invalid STUN header) cannot be read any
 * further: the connection is closed with a debug line instead of waiting for its inactivity
 * timeout.
 */
class ServerConnection:
    public std::enable_shared_from_this<ServerConnection>,
    public AbstractServerConnection,
    public network::server::BaseStreamProtocolConnection<
        ServerConnection, Message, MessageParser, MessageSerializer>
{
    using base_type = network::server::BaseStreamProtocolConnection<
        ServerConnection, Message, MessageParser, MessageSerializer>;
    friend base_type;

public:
    using Holder = network::server::StreamConnectionHolder<ServerConnection>;

    ServerConnection(
        Holder* holder,
        std::unique_ptr<network::AbstractStreamSocket> socket,
        MessageDispatcher* dispatcher);
    ~ServerConnection() override;

    static std::shared_ptr<ServerConnection> create(
        Holder* holder,
        std::unique_ptr<network::AbstractStreamSocket> socket,
        MessageDispatcher* dispatcher);

    /**
     * Queued at once when called on the connection's thread (answers to the messages of one read
     * leave in one send), else queued to that thread. Never runs close handlers inline.
     */
    void sendMessage(
        Message message, std::function<void(SystemError::ErrorCode)> handler = nullptr) override;
    /**
     * The message's bytes under `transactionId`, queued to the connection's thread as
     * sendMessage() queues a message: a caller on another thread hands over one buffer instead
     * of a message's attributes.
     */
    bool sendEncoded(const EncodedMessage& message, const QByteArray& transactionId) override;
    network::TransportProtocol transportProtocol() const override;
    SocketAddress getSourceAddress() const override;
    /** Callable from any thread; a handler added after the connection closed runs at once (on its thread). */
    void addOnConnectionCloseHandler(utils::MoveOnlyFunc<void()> handler) override;
    network::aio::AbstractAioThread* getAioThread() const override;

    void processMessage(Message message) override;

    /**
     * Hook of the protocol layer. An invalid but well-framed message is dropped alone (true: the
     * messages behind it are parsed); a lost framing closes the connection (false).
     */
    bool onParserFailed();

private:
    MessageDispatcher* m_dispatcher; //< not owned; outlives every connection
    const SocketAddress m_sourceAddress; //< the peer's address, read once at construction
};

} // namespace vela::stun
