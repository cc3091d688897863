#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "boost/optional.hpp"
#include "network/connection_server/base_stream_protocol_connection.h"
#include "platform/aio/timer.h"
#include "platform/http/abstract_authentication_manager.h"
#include "platform/http/abstract_message_dispatcher.h"
#include "platform/http/http_types.h"
#include "platform/http/message_parser.h"
#include "platform/http/message_serializer.h"

namespace vela_http {

/** Protection of a server against bad or slow clients; see HttpServerConnection. */
struct ConnectionLimits
{
    static constexpr std::size_t kDefaultMaxHeaderSize = MessageParser::kDefaultMaxHeaderSize;
    static constexpr std::uint64_t kDefaultMaxBodySize = MessageParser::kDefaultMaxRequestBodySize;
    static constexpr std::chrono::milliseconds kDefaultRequestHeadTimeout{30'000};
    static constexpr std::size_t kDefaultMaxPipelinedRequests = 32;

    std::size_t maxHeaderSize = kDefaultMaxHeaderSize; //< request line + headers, bytes
    std::uint64_t maxBodySize = kDefaultMaxBodySize; //< request body, bytes
    std::chrono::milliseconds requestHeadTimeout = kDefaultRequestHeadTimeout; //< see the class comment
    std::size_t maxPipelinedRequests = kDefaultMaxPipelinedRequests; //< complete requests waiting
};

/**
 * The server side of one HTTP/1.1 connection: reads requests, asks the dispatcher for a handler,
 * runs it and writes its answer. Requests are served one after another, in order of arrival,
 * also when the client pipelines them.
 *
 * Answers the connection gives by itself:
 * - no handler for the method and path: 404; HEAD falls back to the GET handler (and is answered
 *   with the head only);
 * - a request that cannot be parsed: 400, a head bigger than the limit: 431, a body bigger than the
 *   limit: 413; each with "Connection: close", after which the connection is closed;
 * - a request refused by the authentication manager: its answer (401 by default).
 * "Connection: close" from the client (or HTTP/1.0 without keep-alive) closes the connection after
 * the answer.
 *
 * Limits (ConnectionLimits, defaults in brackets): head size [16 KiB], body size [1 MiB], more than
 * [32] complete requests waiting for their turn closes the connection, and the request head
 * deadline [30 s]: a client must deliver the complete head of a request within this time from the
 * connection's start or from the end of the previous answer, else the connection is closed
 * (against clients that trickle their head; it also ends idle keep-alive connections). The
 * inactivity timeout of the connection framework (nothing read or sent for that long) is set on the
 * server with setConnectionInactivityTimeout() and is off by default.
 *
 * An answer with an after-send action (ConnectionEvents) runs it once written; an action that takes
 * the socket (protocol upgrade, takeSocket()) ends the connection. Bytes received after the head of
 * a request carrying "Upgrade" are held back, not parsed, and go with the socket.
 */
class HttpServerConnection:
    public vela::network::server::BaseStreamProtocolConnection<
        HttpServerConnection, Message, MessageParser, MessageSerializer>
{
    using base_type = vela::network::server::BaseStreamProtocolConnection<
        HttpServerConnection, Message, MessageParser, MessageSerializer>;
    friend base_type;

public:
    HttpServerConnection(
        vela::network::server::StreamConnectionHolder<HttpServerConnection>* holder,
        std::unique_ptr<vela::network::AbstractStreamSocket> socket,
        AbstractAuthenticationManager* authenticationManager,
        const AbstractMessageDispatcher* dispatcher,
        ConnectionLimits limits = ConnectionLimits());
    ~HttpServerConnection() override;

    /** Takes the socket; bytes held back after an upgrade request are read first from it. */
    std::unique_ptr<vela::network::AbstractStreamSocket> takeSocket() override;

    void processMessage(Message message) override;
    void processSomeMessageBody(QByteArray buffer) override;
    void processMessageEnd() override;

    /** The address of the client. */
    vela::network::SocketAddress clientEndpoint() const { return m_clientEndpoint; }

    void bindToAioThread(vela::network::aio::AbstractAioThread* aioThread) override;

protected:
    void stopWhileInAioThread() override;
    /** Answers the bad request (400, 413 or 431) and closes; parsing stops (false). */
    bool onParserFailed();

private:
    void processNextRequest();
    void onRequestProcessed(RequestResult result);
    void sendResponse(Message message, bool closeAfter, ConnectionEvents events);
    void sendErrorAndClose(int statusCode);
    void armHeadTimer();
    void closeOnOwnInitiative(SystemError::ErrorCode reason);

    AbstractAuthenticationManager* m_authenticationManager; //< may be null; not owned
    const AbstractMessageDispatcher* m_dispatcher; //< the server's, not owned
    const ConnectionLimits m_limits; //< see ConnectionLimits
    vela::network::SocketAddress m_clientEndpoint; //< the client's address, kept for logs
    vela::network::aio::Timer m_headTimer; //< the request head deadline
    boost::optional<Request> m_requestBeingRead; //< head received, body being read
    std::deque<Request> m_pendingRequests; //< complete requests waiting for their turn
    std::unique_ptr<AbstractHttpRequestHandler> m_currentHandler; //< serves the current request
    boost::optional<Request> m_currentRequest; //< method, version, headers of the current request
    bool m_requestInProgress = false; //< a request is being served or its answer written
    bool m_closing = false; //< an answer that ends the connection has been queued
};

} // namespace vela_http
