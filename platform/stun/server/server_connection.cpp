#include "server_connection.h"

#include "platform/utils/log/log.h"

namespace vela::stun {

// The address is read through this->socket() because the parameter of the same name has already
// been moved into the base.
ServerConnection::ServerConnection(
    Holder* holder,
    std::unique_ptr<network::AbstractStreamSocket> socket,
    MessageDispatcher* dispatcher)
    :
    base_type(holder, std::move(socket)),
    m_dispatcher(dispatcher),
    m_sourceAddress(this->socket()->getForeignAddress())
{
}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ServerConnection> ServerConnection::create(
    Holder* holder,
    std::unique_ptr<network::AbstractStreamSocket> socket,
    MessageDispatcher* dispatcher)
{
    return network::aio::makeShared<ServerConnection>(holder, std::move(socket), dispatcher);
}

void ServerConnection::sendMessage(
    Message message, std::function<void(SystemError::ErrorCode)> handler)
{
    m_dispatcher->counters().countAnswer(message);
    if (base_type::isInSelfAioThread() && !base_type::isStopped())
    {
        // On the connection's own thread (an answer given while its request is parsed): queued
        // at once, so that the answers to one read leave together in one send. Queueing never
        // runs close handlers inline.
        base_type::sendMessage(std::move(message), std::move(handler));
        return;
    }
    // Queued to the thread itself, not through the connection: a connection that stops first
    // still completes the send, with interrupted.
    base_type::getAioThread()->post(
        [self = shared_from_this(), message = std::move(message),
            handler = std::move(handler)]() mutable
        {
            if (!self->isStopped())
                self->base_type::sendMessage(std::move(message), std::move(handler));
            else if (handler)
                handler(SystemError::interrupted);
        });
}

bool ServerConnection::sendEncoded(const EncodedMessage& message, const QByteArray& transactionId)
{
    m_dispatcher->counters().countAnswerInSlot(message.answerSlot);
    QByteArray bytes;
    message.writeTo(transactionId, &bytes);
    if (base_type::isInSelfAioThread() && !base_type::isStopped())
    {
        base_type::sendBytes(std::move(bytes));
        return true;
    }
    base_type::getAioThread()->post(
        [self = shared_from_this(), bytes = std::move(bytes)]() mutable
        {
            if (!self->isStopped())
                self->base_type::sendBytes(std::move(bytes));
        });
    return true;
}

network::TransportProtocol ServerConnection::transportProtocol() const
{
    return network::TransportProtocol::tcp;
}

SocketAddress ServerConnection::getSourceAddress() const
{
    return m_sourceAddress;
}

void ServerConnection::addOnConnectionCloseHandler(utils::MoveOnlyFunc<void()> handler)
{
    // Close handlers have run once the connection has finished or stopped.
    base_type::getAioThread()->dispatch(
        [self = shared_from_this(), handler = std::move(handler)]() mutable
        {
            if (self->isFinished() || self->isStopped())
                handler();
            else
                self->registerCloseHandler(std::move(handler));
        });
}

network::aio::AbstractAioThread* ServerConnection::getAioThread() const
{
    return base_type::getAioThread();
}

void ServerConnection::processMessage(Message message)
{
    m_dispatcher->dispatchRequest(shared_from_this(), std::move(message));
}

bool ServerConnection::onParserFailed()
{
    m_dispatcher->counters().countParseError(MessageCounters::Transport::stream);
    if (!parser().isFramingLost())
    {
        VELA_DEBUG(this, "Dropped an invalid STUN message from %1: %2",
            m_sourceAddress.toString(), parser().errorText());
        return true;
    }
    VELA_DEBUG(this, "Closing STUN connection from %1: the stream can no longer be framed. %2",
        m_sourceAddress.toString(), parser().errorText());
    handleSocketError(SystemError::invalidData);
    return false;
}

} // namespace vela::stun
