#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <QtCore/QByteArray>

#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/socket/abstract_stream_socket.h"
#include "platform/socket/socket_address.h"
#include "platform/socket/system_error.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"

namespace vela::stun {

/**
 * STUN client over one TCP connection.
 *
 * - connect(address) remembers the server and opens the connection; requests sent before the
 *   connection is up wait for it.
 * - Requests are matched to responses by transaction id. A request that gets no response within
 *   the request time-out (default 10 s) completes with SystemError::timedOut.
 * - Indications are handed to the handler registered for their method; others are dropped with a
 *   debug line, as are responses that match no pending request.
 * - A failed connect completes every pending request with the error.
 * - A lost connection (error, end of stream, a stream whose STUN framing is lost) completes every
 *   pending request with the error (connectionReset for an end of stream), then calls the
 *   connection-closed handler, once per connection that was up: a connect that fails is no
 *   closed connection. The client does not reconnect by itself: the next sendRequest() opens a
 *   new connection to the same address.
 *
 * All handlers run on the client's I/O thread, exactly once (the lifetime rule of
 * aio::BasicPollable): pleaseStopSync() and the destructor complete every pending request with
 * SystemError::interrupted before they return, and a request given to a stopped client completes
 * with interrupted at once. A handler may stop the client; an owner that may drop the client from
 * a handler owns it with deferred deletion (aio::makeShared()). Public methods may be called from
 * any thread.
 */
class AsyncClient: public network::aio::BasicPollable
{
public:
    using RequestHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, Message)>;
    using IndicationHandler = std::function<void(Message)>;
    using ConnectionClosedHandler = std::function<void(SystemError::ErrorCode)>;

    static constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(10);

    AsyncClient();
    ~AsyncClient() override;

    void bindToAioThread(network::aio::AbstractAioThread* aioThread) override;

    /** Sets the server and starts connecting to it. */
    void connect(const SocketAddress& serverAddress);
    /**
     * Sets the server without connecting: the first request opens the connection. Lets the owner
     * move the client to another I/O thread before anything runs.
     */
    void setServerAddress(const SocketAddress& serverAddress);
    void setRequestTimeout(std::chrono::milliseconds timeout);
    /** Replaces the handler of indications of `method`; an empty handler removes it. */
    void setIndicationHandler(int method, IndicationHandler handler);
    void setOnConnectionClosedHandler(ConnectionClosedHandler handler);

    /**
     * Sends a request (a new transaction id is given when it has none) and calls `handler` once
     * with the response or the error. Without a server address the handler gets notConnected.
     */
    void sendRequest(Message request, RequestHandler handler);
    /** Sends a message that expects no answer (an indication); errors are only logged. */
    void sendIndication(Message indication);

    /** Local address of the current connection; null while not connected. Any thread. */
    SocketAddress localAddress() const;
    SocketAddress serverAddress() const;
    bool isConnected() const;

protected:
    void stopWhileInAioThread() override;

private:
    struct PendingRequest
    {
        RequestHandler handler; //< called once with the outcome
        std::chrono::steady_clock::time_point deadline; //< when the request times out
    };

    enum class State { disconnected, connecting, connected };

    void connectInAioThread();
    void onConnected(SystemError::ErrorCode errorCode);
    void queueBytes(QByteArray bytes);
    void sendNext();
    void onSent(SystemError::ErrorCode errorCode);
    void readNext();
    void onRead(SystemError::ErrorCode errorCode, std::size_t bytesRead);
    /** False when a handler has stopped the client. */
    bool processReadBuffer();
    /** False when a handler has stopped the client. */
    bool processMessage(Message message);
    /** Closes the connection and fails every pending request; false when a handler stopped the client. */
    bool closeConnection(SystemError::ErrorCode reason);
    void armTimer();
    void onTimer();

    SocketAddress m_serverAddress; //< where to connect; set by connect()
    std::chrono::milliseconds m_requestTimeout = kDefaultRequestTimeout; //< per request
    std::unique_ptr<network::AbstractStreamSocket> m_socket; //< the connection; null while disconnected
    State m_state = State::disconnected; //< of m_socket
    mutable utils::KwMutex m_addressMutex; //< guards m_localAddress and m_serverAddress for other threads
    SocketAddress m_localAddress; //< of the current connection, null while not connected
    std::deque<QByteArray> m_sendQueue; //< serialized messages waiting; the front one is being sent
    bool m_sendInProgress = false; //< m_sendQueue.front() is in sendAsync
    QByteArray m_readBuffer; //< bytes received
    MessageParser m_parser; //< stream parser over m_readBuffer
    Message m_parsedMessage; //< filled by m_parser
    std::map<QByteArray, PendingRequest> m_pendingRequests; //< by transaction id
    std::map<int, IndicationHandler> m_indicationHandlers; //< by method
    ConnectionClosedHandler m_onConnectionClosed; //< may be empty
    network::aio::Timer m_timer; //< fires at the earliest request deadline
};

/** The client that typed mediator clients build upon. */
using AsyncClientUser = AsyncClient;

} // namespace vela::stun
