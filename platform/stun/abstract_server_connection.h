#pragma once

#include <functional>

#include "platform/socket/socket_address.h"
#include "platform/utils/system_error.h"
#include "platform/socket/transport_protocol.h"
#include "platform/stun/message.h"
#include "platform/stun/message_serializer.h"
#include "platform/utils/move_only_func.h"

namespace vela::network::aio { class AbstractAioThread; }

namespace vela::stun {

/** A connection over which STUN requests arrive and answers go back (TCP, UDP or a tunnel). */
class AbstractServerConnection
{
public:
    virtual ~AbstractServerConnection() = default;

    /**
     * Sends a message; may be called from any thread. `handler`, when given, receives the outcome
     * on the connection's I/O thread. Never runs close handlers inside the call.
     */
    virtual void sendMessage(
        Message message, std::function<void(SystemError::ErrorCode)> handler = nullptr) = 0;

    /**
     * Sends `message` under `transactionId` without serialising it again, as sendMessage() would
     * send the message it was made from with that id; any thread. False when this connection
     * sends only whole messages: nothing is sent then, and sendMessage() is the way.
     */
    virtual bool sendEncoded(const EncodedMessage& /*message*/, const QByteArray& /*transactionId*/)
    {
        return false;
    }

    virtual vela::network::TransportProtocol transportProtocol() const = 0;

    /** The address the peer sent from. */
    virtual SocketAddress getSourceAddress() const = 0;

    /** `handler` runs once, when the connection closes. */
    virtual void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> handler) = 0;

    /** The I/O thread the connection works on. */
    virtual vela::network::aio::AbstractAioThread* getAioThread() const = 0;
};

} // namespace vela::stun
