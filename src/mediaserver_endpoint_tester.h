#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/http/async_http_client.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/utils/mutex.h"
#include "src/request_processor.h"

namespace vela::hpm {

/**
 * The STUN side of the ping request: a server hands over candidate endpoints of its own and is
 * told at which of them it answered. How one endpoint is checked is left to pingServer().
 */
class MediaserverEndpointTesterBase: protected RequestProcessor
{
public:
    /** Registers the ping processor (method 0x50) with `dispatcher`. */
    MediaserverEndpointTesterBase(
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher);
    virtual ~MediaserverEndpointTesterBase() override;

    void ping(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        vela::stun::Message message);

    /** Checks one endpoint; calls `onPinged` exactly once with the endpoint and whether it answered. */
    virtual void pingServer(
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        std::function<void(SocketAddress, bool)> onPinged) = 0;

private:
    /** Shared state of one ping request, held by each of its endpoint checks. */
    struct PingCollector
    {
        KwMutex mutex; //< guards the members below
        std::size_t remaining = 0; //< checks not completed yet
        std::vector<SocketAddress> answeredEndpoints; //< in completion order
        std::weak_ptr<vela::stun::AbstractServerConnection> connection; //< carried the request, not owned
    };

    void sendPingResponse(
        const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
        const MediaserverData& requester,
        const vela::stun::Header& requestHeader,
        const std::vector<SocketAddress>& answeredEndpoints);
};

/** Checks an endpoint with "GET http://host:port/api/ping" and the server id in the reply. */
class MediaserverEndpointTester: public MediaserverEndpointTesterBase
{
public:
    MediaserverEndpointTester(
        AbstractCloudDataProvider* cloudData,
        vela::stun::MessageDispatcher* dispatcher);
    /** Stops every request in flight; their pings are never answered. */
    virtual ~MediaserverEndpointTester() override;

    virtual void pingServer(
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        std::function<void(SocketAddress, bool)> onPinged) override;

private:
    void onHttpDone(
        vela_http::AsyncHttpClientPtr client,
        const SocketAddress& endpoint,
        const QByteArray& expectedId,
        const std::function<void(SocketAddress, bool)>& onPinged);

    KwMutex m_mutex; //< guards m_httpClients
    std::set<vela_http::AsyncHttpClientPtr> m_httpClients; //< pings in flight; owned until their completion has run
};

} // namespace vela::hpm
