/*
 * Answers the ping request of a server: authenticates it, reads the endpoints it lists, has them
 * checked and replies with those that answered. ping() turns the list into checks that share one
 * collector, and either starts them through runCheck() or queues them. When a check completes, its
 * outcome goes to the collector, whose last outcome sends the response, and onCheckDone() passes
 * the slot to the next waiting check. The derived class carries out a check as an HTTP GET and
 * compares the server id in the reply. Destruction first stops new checks, then the requests in
 * flight.
 */
#include "mediaserver_endpoint_tester.h"

#include <optional>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

#include "platform/hpm/api/attribute_types.h"
#include "platform/hpm/api/endpoint_item.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/utils/assert.h"
#include "platform/utils/container_string.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_ping_reply.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {

//-------------------------------------------------------------------------------------------------
// MediaserverEndpointTesterBase.

namespace {

// Replaces the zeros that stand for something else, so that the code can compare with m_limits
// directly. maxEndpointsPerPing stays as given: with 0 there, a ping that lists an endpoint is
// refused.
EndpointCheckLimits resolved(EndpointCheckLimits limits)
{
    // With no slot at all the queue would never move, because a waiting check is started by the
    // completion of a running one.
    if (limits.maxConcurrentChecks == 0)
        limits.maxConcurrentChecks = 1;
    // For example, 10 endpoints per ping make room for 1024 × 10 = 10240 waiting checks.
    if (limits.maxWaitingChecks == 0)
        limits.maxWaitingChecks = EndpointCheckLimits::kWaitingPings * limits.maxEndpointsPerPing;
    return limits;
}

} // namespace

EndpointCheckLimits EndpointCheckLimits::fromSettings(const conf::Settings& settings)
{
    // maxWaitingChecks stays 0 here; the tester's constructor derives it from maxEndpointsPerPing.
    EndpointCheckLimits limits;
    limits.maxEndpointsPerPing = settings.stun().maxEndpointsPerPing;
    limits.maxConcurrentChecks = settings.http().maxConcurrentEndpointChecks;
    return limits;
}

MediaserverEndpointTesterBase::MediaserverEndpointTesterBase(
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher,
    Limits limits,
    ReplayMemoryLimits replayLimits)
    :
    RequestProcessor(cloudData, replayLimits),
    m_limits(resolved(limits))
{
    // The processor holds a plain pointer to this object, so the dispatcher must deliver no ping
    // after the object is gone.
    const bool result = dispatcher->registerRequestProcessor(
        api::toInt(api::MethodType::ping),
        [this](std::shared_ptr<vela::stun::AbstractServerConnection> connection, vela::stun::Message message)
        {
            ping(connection, std::move(message));
        });
    VELA_ASSERT(result, QStringLiteral("[%1] %2").arg(
        QString::fromLatin1(__PRETTY_FUNCTION__), QStringLiteral("Could not register ping processor")));
}

MediaserverEndpointTesterBase::~MediaserverEndpointTesterBase()
{
    // The derived part is already destroyed at this point, which is why a subclass has to make
    // this call itself. A second call finds the queue empty and changes nothing.
    stopStartingChecks();
}

void MediaserverEndpointTesterBase::stopStartingChecks()
{
    // Destroyed at the end of the method, after the lock is released, because a dropped check may
    // take its collector and a UDP connection object with it. m_runningChecks is left alone:
    // checks that still complete give back their slots in onCheckDone().
    std::deque<PendingCheck> dropped;
    {
        KwMutexLocker locker(&m_checksMutex);
        m_stopped = true;
        std::swap(dropped, m_waitingChecks);
        m_waitingCount = 0;
    }
    // Their pings are never answered; the collectors go with the last check holding them.
}

void MediaserverEndpointTesterBase::ping(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    vela::stun::Message message)
{
    // The verified serverId is also what each endpoint has to report in order to count as
    // answered.
    MediaserverData requester;
    if (!authenticateRequest(connection, message, &requester))
        return;

    const auto* endpointList =
        message.getAttribute<vela::stun::attrs::Unknown>(api::publicEndpointListAttribute);
    // A missing list is an error, whereas a list that is present but empty gets a success response
    // further down.
    if (!endpointList)
    {
        sendErrorResponse(
            connection, message.header, api::ResultCode::badRequest,
            vela::stun::attrs::ErrorCode::kBadRequest, "Attribute PublicEndpointList is required");
        return;
    }

    std::vector<SocketAddress> endpoints;
    if (!api::readEndpointItems(endpointList->rawValue(), api::PortZero::refused, &endpoints))
    {
        VELA_DEBUG(this, "Refusing ping from %1 (%2.%3): malformed endpoint list",
            connection->getSourceAddress(), requester.systemId, requester.serverId);
        sendErrorResponse(
            connection, message.header, api::ResultCode::badRequest,
            vela::stun::attrs::ErrorCode::kBadRequest, "Attribute PublicEndpointList is malformed");
        return;
    }

    // The limit is inclusive: with a limit of 10, ten endpoints pass and eleven are refused. The
    // list is not cut to size, since the unchecked endpoints would then look like ones that did
    // not answer.
    if (endpoints.size() > m_limits.maxEndpointsPerPing)
    {
        ++m_pingsRefusedForTooManyEndpoints;
        VELA_INFO(this, "Refusing ping from %1 (%2.%3): %4 endpoints, at most %5 are checked",
            connection->getSourceAddress(), requester.systemId, requester.serverId,
            endpoints.size(), m_limits.maxEndpointsPerPing);
        sendErrorResponse(
            connection, message.header, api::ResultCode::badRequest,
            vela::stun::attrs::ErrorCode::kBadRequest,
            QStringLiteral("Too many endpoints: %1 listed, at most %2 are checked per ping")
                .arg(endpoints.size()).arg(m_limits.maxEndpointsPerPing).toUtf8());
        return;
    }

    if (endpoints.empty())
    {
        // Nothing to check: answer at once rather than leave the requester waiting.
        sendPingResponse(connection, requester, message.header, {});
        return;
    }

    // The count is complete before the first check starts, because a check may finish while others
    // of the same ping are still being started.
    auto collector = std::make_shared<PingCollector>();
    collector->remaining = endpoints.size();
    collector->connection = connection;
    if (connection->transportProtocol() == vela::network::TransportProtocol::udp)
        collector->udpConnection = connection;

    // Each check gets a copy, and all copies share the collector. With endpoints A, B and C, of
    // which B fails, the three calls take remaining from 3 to 2, 1 and 0, and the call that
    // reaches 0 sends A and C. A check must report once: a second report would answer the ping
    // before the other checks are done.
    auto report =
        [this, collector, requester, header = message.header](SocketAddress endpoint, bool succeeded)
        {
            KwMutexLocker locker(&collector->mutex);
            if (succeeded)
                collector->answeredEndpoints.push_back(std::move(endpoint));
            if (--collector->remaining > 0)
                return;

            const auto connection = collector->connection.lock();
            if (!connection)
                return;
            // Sent under the collector's lock.
            sendPingResponse(connection, requester, header, collector->answeredEndpoints);
        };

    // The checks that get a slot now start after the lock is released, in list order.
    std::vector<PendingCheck> startNow;
    {
        // The test for room, the queue and the slot count belong to one critical section, or two
        // pings arriving together could both claim the same slots.
        KwMutexLocker locker(&m_checksMutex);
        if (m_stopped)
            return;
        // The comparison keeps the unsigned subtraction from wrapping. With 8 slots, 5 of them in
        // use, and an empty queue, a ping with 7 endpoints starts 3 checks and queues 4.
        const std::size_t freeSlots = m_limits.maxConcurrentChecks > m_runningChecks
            ? m_limits.maxConcurrentChecks - m_runningChecks : 0;
        // Nothing jumps the queue: with checks already waiting, every new one waits behind them.
        const std::size_t starting = m_waitingChecks.empty() ? std::min(freeSlots, endpoints.size()) : 0;
        const std::size_t waiting = endpoints.size() - starting;
        // A ping is taken or refused as a whole, before a slot or a queue place is used, so a
        // refusal has nothing to undo. With a limit of 100 and 98 checks waiting, 2 more fit and 3
        // do not.
        if (m_waitingChecks.size() + waiting > m_limits.maxWaitingChecks)
        {
            locker.unlock();
            ++m_pingsRefusedForFullQueue;
            VELA_WARNING(this, "Refusing ping from %1 (%2.%3): %4 endpoint checks already wait, at most %5",
                connection->getSourceAddress(), requester.systemId, requester.serverId,
                m_waitingCount.load(), m_limits.maxWaitingChecks);
            sendErrorResponse(
                connection, message.header, api::ResultCode::otherLogicError,
                vela::stun::attrs::ErrorCode::kServerError,
                "Too many endpoint checks waiting, try again later");
            return;
        }

        for (std::size_t i = 0; i < endpoints.size(); ++i)
        {
            PendingCheck check{endpoints[i], requester.serverId, collector, report};
            if (i < starting)
                startNow.push_back(std::move(check));
            else
                m_waitingChecks.push_back(std::move(check));
        }
        // The slots are booked before the checks start, so that a ping arriving between the unlock
        // and runCheck() cannot take them again.
        m_runningChecks += starting;
        m_waitingCount = m_waitingChecks.size();
        m_checksDelayed += waiting;
        if (waiting > 0)
        {
            VELA_DEBUG(this, "Ping from %1.%2: %3 of %4 endpoint checks wait for a slot (%5 waiting)",
                requester.systemId, requester.serverId, waiting, endpoints.size(),
                m_waitingChecks.size());
        }
    }

    // No lock is held here: a pingServer() that completes inline would reach onCheckDone(), which
    // locks m_checksMutex itself.
    for (auto& check: startNow)
        runCheck(std::move(check));
}

void MediaserverEndpointTesterBase::runCheck(PendingCheck check)
{
    pingServer(
        check.endpoint, check.expectedId,
        [this, report = std::move(check.report)](SocketAddress endpoint, bool succeeded)
        {
            // The outcome is recorded first, then the slot moves on. If pingServer() drops the
            // completion, as it does during destruction, the slot is not given back.
            report(std::move(endpoint), succeeded);
            onCheckDone();
        });
}

// Hands the slot straight to the next check without lowering m_runningChecks in between, so a new
// ping cannot slip in. With 2 slots in use and 3 checks waiting, a completion leaves 2 running and
// 2 waiting; the count falls once there is nothing left to start.
void MediaserverEndpointTesterBase::onCheckDone()
{
    std::vector<PendingCheck> droppedChecks;
    std::optional<PendingCheck> next;
    {
        KwMutexLocker locker(&m_checksMutex);
        while (!m_stopped && !m_waitingChecks.empty())
        {
            PendingCheck check = std::move(m_waitingChecks.front());
            m_waitingChecks.pop_front();
            // This concerns TCP requesters. The collector of a UDP ping holds its connection
            // object itself, so that one does not expire here.
            if (check.collector->connection.expired())
            {
                // Nobody would read the answer: the check is not worth a connection.
                droppedChecks.push_back(std::move(check));
                continue;
            }
            next = std::move(check);
            break;
        }
        m_waitingCount = m_waitingChecks.size();
        if (!next)
            --m_runningChecks; //< otherwise the slot passes to `next`
    }

    if (!droppedChecks.empty())
    {
        // Reported without m_checksMutex, since a report locks the collector's mutex.
        m_checksDropped += droppedChecks.size();
        VELA_DEBUG(this, "Dropped %1 waiting endpoint checks of closed connections", droppedChecks.size());
        // Their collectors see the requester gone and answer nothing.
        for (auto& check: droppedChecks)
            check.report(check.endpoint, false);
    }

    if (next)
        runCheck(std::move(*next));
}

void MediaserverEndpointTesterBase::sendPingResponse(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection,
    const MediaserverData& requester,
    const vela::stun::Header& requestHeader,
    const std::vector<SocketAddress>& answeredEndpoints)
{
    VELA_DEBUG(this, "Peer %1.%2 succesfully pinged %3",
        requester.systemId, requester.serverId, utils::containerString(answeredEndpoints));

    // The response repeats the method and transaction id of the request, by which a STUN client
    // matches the two. An empty endpoint list is still a success: it says that none answered.
    vela::stun::Message response(vela::stun::Header(
        vela::stun::MessageClass::successResponse, requestHeader.method, requestHeader.transactionId));
    response.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(answeredEndpoints);
    connection->sendMessage(std::move(response), nullptr);
}

//-------------------------------------------------------------------------------------------------
// MediaserverEndpointTester.

MediaserverEndpointTester::MediaserverEndpointTester(
    AbstractCloudDataProvider* cloudData,
    vela::stun::MessageDispatcher* dispatcher,
    Limits limits,
    ReplayMemoryLimits replayLimits)
    :
    MediaserverEndpointTesterBase(cloudData, dispatcher, limits, replayLimits)
{
}

MediaserverEndpointTester::~MediaserverEndpointTester()
{
    stopStartingChecks();
    // The clients are stopped from a local set, without m_mutex: pleaseStopSync() waits for a
    // running completion, and that completion needs the mutex in forgetClient(). Its erase then
    // finds nothing in the emptied member.
    std::set<vela_http::AsyncHttpClientPtr> clients;
    {
        KwMutexLocker locker(&m_mutex);
        m_stopped = true;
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
    // The completion receives the client as an argument. Capturing the outer one would make the
    // client hold a reference to itself through its own handler.
    client->setOnDone(
        [this, endpoint, expectedId, onPinged = std::move(onPinged)](vela_http::AsyncHttpClientPtr client)
        {
            onHttpDone(std::move(client), endpoint, expectedId, onPinged);
        });

    client->setMaxResponseBodySize(kMaxPingReplySize);

    // Registered and started under the lock, so that its completion always finds it and the
    // destructor either stops it or prevents it (the completion is never called from doGet()).
    KwMutexLocker locker(&m_mutex);
    if (m_stopped)
        return; //< being destroyed: the ping is never answered
    m_httpClients.insert(client);
    client->doGet(QUrl(QStringLiteral("http://%1/api/ping").arg(endpoint.toString())));
}

// Turns a finished request into one onPinged() call. The endpoint counts as answered if the
// request succeeded, the body parses as a REST result, its reply parses as a ping reply, and that
// reply names the expected server.
void MediaserverEndpointTester::onHttpDone(
    vela_http::AsyncHttpClientPtr client,
    const SocketAddress& endpoint,
    const QByteArray& expectedId,
    const std::function<void(SocketAddress, bool)>& onPinged)
{
    // Interrupted: the client is stopped by the destructor of this object (or destroyed with
    // it); the ping is never answered and nothing of this object is touched.
    if (!client || client->lastSysErrorCode() == SystemError::interrupted)
        return;

    // The client leaves the set only once this object is no longer touched: the destructor
    // waits (pleaseStopSync) for the completions of the clients it still finds there.
    const auto forgetClient =
        [this, &client]()
        {
            KwMutexLocker locker(&m_mutex);
            m_httpClients.erase(client);
        };

    if (!client->hasRequestSuccesed())
    {
        VELA_DEBUG(this, "Response from %1 has failed", endpoint);
        // m_mutex must not be held during this call: through onCheckDone() it may start the next
        // check, and pingServer() locks the same mutex.
        onPinged(endpoint, false);
        return forgetClient();
    }

    const QByteArray body = client->fetchMessageBodyBuffer();
    QString error;
    // Variables declared in these conditions stay in scope in the later else branches, which is
    // how restResult and pingReply reach them.
    if (const auto restResult = KwJsonRestResult::fromJson(body); !restResult)
    {
        error = QStringLiteral("bad REST result: %3").arg(QString::fromUtf8(body));
    }
    else if (const auto pingReply = KwPingReply::fromJson(restResult->reply); !pingReply)
    {
        const QJsonValue& reply = restResult->reply;
        QString replyText;
        // A QJsonDocument holds an object or an array, so a plain value is turned into text
        // through QVariant.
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
        // The ids are compared byte for byte, so the same id in another letter case does not
        // match.
        error = QStringLiteral("moduleGuid '%3' doesnt match expectedId '%4'").arg(
            pingReply->moduleGuid.toString(), QString::fromUtf8(expectedId));
    }

    if (!error.isEmpty())
        VELA_DEBUG(this, "Response from %1 has error: %2", endpoint, error);
    // The empty error text is the success flag, so each failing branch above has to set one.
    onPinged(endpoint, error.isEmpty());
    forgetClient();
}

} // namespace vela::hpm
