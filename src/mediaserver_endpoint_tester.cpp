/*
 * Answers a STUN ping request by checking which of the endpoints a server lists really lead to
 * that server. The base class authenticates the request, starts one check per endpoint and gathers
 * the outcomes in a shared collector; the check that completes last sends the single response. The
 * derived class does a check as an HTTP GET and compares the module id in the reply with the
 * requester's server id. Completions arrive asynchronously, so the collector and the set of
 * running clients each have their own mutex.
 */
#include "mediaserver_endpoint_tester.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

#include "platform/hpm/api/method_type.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_ping_reply.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {

//-------------------------------------------------------------------------------------------------
// MediaserverEndpointTesterBase.

MediaserverEndpointTesterBase::MediaserverEndpointTesterBase(
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher)
    :
    RequestProcessor(cloudData)
{
    // The call stands outside the assertion, so it runs whatever the macro does with its argument.
    // The processor captures this object by raw pointer, so the object must live as long as the
    // dispatcher can deliver pings.
    const bool result = dispatcher->registerRequestProcessor(
        api::toInt(api::MethodType::ping),
        [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message message)
        {
            ping(connection, std::move(message));
        });
    VELA_ASSERT(result, QStringLiteral("[%1] %2").arg(
        QString::fromLatin1(__PRETTY_FUNCTION__), QStringLiteral("Could not register ping processor")));
}

MediaserverEndpointTesterBase::~MediaserverEndpointTesterBase() = default;

void MediaserverEndpointTesterBase::ping(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    vela::stun::Message message)
{
    MediaserverData requester;
    if (!authenticateRequest(connection, message, &requester))
        return;

    const auto endpointList = message.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
    if (!endpointList)
    {
        sendErrorResponse(
            connection, message.header, api::ResultCode::badRequest,
            vela::stun::attrs::ErrorCode::kBadRequest, "Attribute PublicEndpointList is required");
        return;
    }

    const std::vector<SocketAddress> endpoints = endpointList->get();
    if (endpoints.empty())
    {
        // Nothing to check: answer at once rather than leave the requester waiting.
        sendPingResponse(connection, requester, message.header, {});
        return;
    }

    auto collector = std::make_shared<PingCollector>();
    // The full count is set before the first check starts. If it were raised one by one, a first
    // check that completed at once would bring it back to 0 and send the response before the other
    // endpoints were tried.
    collector->remaining = endpoints.size();
    // Kept as a weak pointer, so that slow checks do not hold a closed connection open.
    collector->connection = connection;

    for (const auto& endpoint: endpoints)
    {
        // The requester and the header are copied into the callback, because the locals of this
        // call are gone by the time a late check completes.
        pingServer(
            endpoint, requester.serverId,
            [this, collector, requester, header = message.header](SocketAddress endpoint, bool succeeded)
            {
                KwMutexLocker locker(&collector->mutex);
                if (succeeded)
                    collector->answeredEndpoints.push_back(std::move(endpoint));
                // The endpoint is stored before the count drops, under the same lock, so the last
                // completion sees all the successes. With three endpoints of which two answer, the
                // count goes 2, 1, 0 and the third completion sends a list of two.
                if (--collector->remaining > 0)
                    return;

                const auto connection = collector->connection.lock();
                if (!connection)
                    return;
                // Sent under the collector's lock.
                sendPingResponse(connection, requester, header, collector->answeredEndpoints);
            });
    }
}

void MediaserverEndpointTesterBase::sendPingResponse(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const MediaserverData& requester,
    const vela::stun::Header& requestHeader,
    const std::vector<SocketAddress>& answeredEndpoints)
{
    VELA_DEBUG(this, "Peer %1.%2 succesfully pinged %3",
        requester.systemId, requester.serverId, utils::containerString(answeredEndpoints));

    // The method and transaction id of the request are repeated so that the requester can match
    // the response to it. It is a success response even if no endpoint answered; the list is then
    // empty.
    vela::stun::Message response(vela::stun::Header(
        vela::stun::MessageClass::successResponse, requestHeader.method, requestHeader.transactionId));
    response.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(answeredEndpoints);
    connection->sendMessage(std::move(response), nullptr);
}

//-------------------------------------------------------------------------------------------------
// MediaserverEndpointTester.

MediaserverEndpointTester::MediaserverEndpointTester(
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher)
    :
    MediaserverEndpointTesterBase(cloudData, dispatcher)
{
}

MediaserverEndpointTester::~MediaserverEndpointTester()
{
    std::set<vela_http::AsyncHttpClientPtr> clients;
    {
        // The set is only swapped out under the lock. Stopping the clients while holding it could
        // deadlock, since a running completion needs m_mutex in forgetClient() before it can
        // finish.
        KwMutexLocker locker(&m_mutex);
        std::swap(clients, m_httpClients);
    }
    // A completion already running finishes first; no other one starts.
    for (const auto& client: clients)
        client->pleaseStopSync();
}

void MediaserverEndpointTester::pingServer(
    const SocketAddress& endpoint,
    const QByteArray& expectedId,
    std::function<void(SocketAddress, bool)> onPinged)
{
    auto client = vela_http::AsyncHttpClient::create();
    // The endpoint and id are captured by value because the request outlives this call. The
    // handler takes the client as its argument instead of capturing it, which would make the
    // client own itself through its own handler.
    client->setOnDone(
        [this, endpoint, expectedId, onPinged = std::move(onPinged)](vela_http::AsyncHttpClientPtr client)
        {
            onHttpDone(std::move(client), endpoint, expectedId, onPinged);
        });

    // Registered before the request starts, so that its completion always finds it.
    {
        KwMutexLocker locker(&m_mutex);
        m_httpClients.insert(client);
    }
    client->doGet(QUrl(QStringLiteral("http://%1/api/ping").arg(endpoint.toString())));
}

void MediaserverEndpointTester::onHttpDone(
    vela_http::AsyncHttpClientPtr client,
    const SocketAddress& endpoint,
    const QByteArray& expectedId,
    const std::function<void(SocketAddress, bool)>& onPinged)
{
    // The client leaves the set only once this object is no longer touched: the destructor
    // waits (pleaseStopSync) for the completions of the clients it still finds there.
    const auto forgetClient =
        [this, &client]()
        {
            // Once the destructor has swapped the set out, there is nothing to find here, and
            // erasing a missing key does nothing.
            KwMutexLocker locker(&m_mutex);
            m_httpClients.erase(client);
        };

    if (!client->hasRequestSuccesed())
    {
        VELA_DEBUG(this, "Response from %1 has failed", endpoint);
        onPinged(endpoint, false);
        return forgetClient();
    }

    const QByteArray body = client->fetchMessageBodyBuffer();
    QString error;
    // The checks form one chain: the first that fails sets the error and the rest are skipped.
    // restResult and pingReply stay in scope in the later branches of the chain, which use them.
    if (const auto restResult = KwJsonRestResult::fromJson(body); !restResult)
    {
        // QString::arg() fills the lowest-numbered placeholder present, so a lone %3 takes the
        // first argument.
        error = QStringLiteral("bad REST result: %3").arg(QString::fromUtf8(body));
    }
    else if (const auto pingReply = KwPingReply::fromJson(restResult->reply); !pingReply)
    {
        // QJsonDocument can hold only an object or an array, so a plain value such as a number or
        // string is turned into text through QVariant.
        const QJsonValue& reply = restResult->reply;
        QString replyText;
        if (reply.isObject())
            replyText = QString::fromUtf8(QJsonDocument(reply.toObject()).toJson(QJsonDocument::Compact));
        else if (reply.isArray())
            replyText = QString::fromUtf8(QJsonDocument(reply.toArray()).toJson(QJsonDocument::Compact));
        else
            replyText = reply.toVariant().toString();
        error = QStringLiteral("bad REST reply: %3").arg(replyText);
    }
    else if (pingReply->moduleGuid.toSimpleString().toUtf8() != expectedId)
    {
        // Something answered properly, but it is another server, as can happen when the same
        // private address exists in two networks. The ids are compared as exact UTF-8 bytes.
        error = QStringLiteral("moduleGuid '%3' doesnt match expectedId '%4'").arg(
            pingReply->moduleGuid.toString(), QString::fromUtf8(expectedId));
    }

    if (!error.isEmpty())
        VELA_DEBUG(this, "Response from %1 has error: %2", endpoint, error);
    // An empty error text stands for success. The callback comes before forgetClient(), because it
    // still uses this object to send the response.
    onPinged(endpoint, error.isEmpty());
    forgetClient();
}

} // namespace vela::hpm
