#include "udp_hole_punching_connection_initiation_fsm.h"

#include <utility>

#include "platform/hpm/api/connection_method.h"
#include "platform/socket/transport_protocol.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"
#include "platform/utils/time.h"

namespace vela::hpm {

using vela::network::TransportProtocol;

QString UDPHolePunchingConnectionInitiationFsm::toString(State state)
{
    switch (state)
    {
        case State::init:
            return QStringLiteral("init");
        case State::waitingServerPeerUDPAddress:
            return QStringLiteral("waitingServerPeerUDPAddress");
        case State::waitingConnectionResult:
            return QStringLiteral("waitingConnectionResult");
        case State::fini:
            return QStringLiteral("fini");
    }
    return QStringLiteral("unknown");
}

UDPHolePunchingConnectionInitiationFsm::UDPHolePunchingConnectionInitiationFsm(
    QByteArray connectionId,
    const ListeningPeerData& serverPeerData,
    std::function<void(api::NatTraversalResultCode)> onFsmFinishedEventHandler,
    const conf::Settings& settings)
    :
    m_connectionId(std::move(connectionId)),
    m_onFsmFinished(std::move(onFsmFinishedEventHandler)),
    m_settings(settings),
    m_serverConnection(serverPeerData.peerConnection),
    m_serverPeerData(serverPeerData)
{
    if (const auto serverConnection = m_serverConnection.lock())
    {
        m_sessionStatisticsInfo.startTime = vela::utils::utcTime();
        m_sessionStatisticsInfo.sessionId = m_connectionId;
        // Every step of the session runs on the thread of the server's STUN connection.
        bindToAioThread(serverConnection->getAioThread());
    }
    else
    {
        // The timer is put on the object's own thread, wherever that is.
        bindToAioThread(getAioThread());
        postDone(api::ResultCode::serverConnectionClosed);
    }
}

UDPHolePunchingConnectionInitiationFsm::~UDPHolePunchingConnectionInitiationFsm()
{
    if (isInSelfAioThread())
        stopWhileInAioThread();
    else
        pleaseStopSync(); //< returns at once when the owner has stopped the object already
}

void UDPHolePunchingConnectionInitiationFsm::bindToAioThread(
    vela::network::aio::AbstractAioThread* aioThread)
{
    BasicPollable::bindToAioThread(aioThread);
    m_timer.bindToAioThread(aioThread);
}

namespace {

/** The methods a server is told to try: this session only mediates UDP hole punching. */
constexpr api::ConnectionMethods kOfferedConnectionMethods = api::ConnectionMethod::udpHolePunching;

/**
 * A request's completion on its way to the session's thread. Should the session end before it
 * gets there (work queued to a stopped object is dropped), the request is answered notFound, as
 * one that arrives after the session has gone: a request is never left without an answer.
 */
template<typename... Rest>
class AnsweredOnDrop
{
public:
    using Handler = std::function<void(api::ResultCode, Rest...)>;

    explicit AnsweredOnDrop(Handler handler): m_handler(std::move(handler)) {}
    AnsweredOnDrop(AnsweredOnDrop&& other) noexcept: m_handler(std::exchange(other.m_handler, nullptr)) {}
    AnsweredOnDrop& operator=(AnsweredOnDrop&&) = delete;
    ~AnsweredOnDrop()
    {
        if (m_handler)
            m_handler(api::ResultCode::notFound, Rest()...);
    }

    /** The completion, for the session to call; nothing is answered on drop any more. */
    Handler take() { return std::exchange(m_handler, nullptr); }

private:
    Handler m_handler;
};

} // namespace

void UDPHolePunchingConnectionInitiationFsm::onConnectRequest(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    ConnectResponseSender connectResponseSender)
{
    dispatch(
        [this, connection, request = std::move(request),
            answer = AnsweredOnDrop<api::ConnectResponse>(std::move(connectResponseSender))]() mutable
        {
            processConnectRequest(connection, std::move(request), answer.take());
        });
}

void UDPHolePunchingConnectionInitiationFsm::onConnectionAckRequest(
    const ConnectionPtr& connection,
    api::ConnectionAckRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    dispatch(
        [this, connection, request = std::move(request),
            answer = AnsweredOnDrop<>(std::move(completionHandler))]() mutable
        {
            processConnectionAckRequest(connection, std::move(request), answer.take());
        });
}

void UDPHolePunchingConnectionInitiationFsm::onConnectionResultRequest(
    api::ConnectionResultRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    dispatch(
        [this, request = std::move(request),
            answer = AnsweredOnDrop<>(std::move(completionHandler))]() mutable
        {
            processConnectionResultRequest(std::move(request), answer.take());
        });
}

stats::ConnectSession UDPHolePunchingConnectionInitiationFsm::statisticsInfo() const
{
    const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
    return m_sessionStatisticsInfo;
}

void UDPHolePunchingConnectionInitiationFsm::stopWhileInAioThread()
{
    m_timer.pleaseStopSync(true);
}

void UDPHolePunchingConnectionInitiationFsm::processConnectRequest(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    ConnectResponseSender connectResponseSender)
{
    m_connectRequestReceived = true;

    if (connectResponseHasAlreadyBeenSent())
    {
        repeatConnectResponse(connectResponseSender);
        if (m_finishPending)
        {
            // The session ended before this first request arrived; it has its answer now.
            m_finishPending = false;
            m_timer.cancelSync();
            post([this]() { finish(); });
        }
        return;
    }

    updateSessionStatistics(connection, request);
    // An earlier, unanswered copy of the request is dropped: only the latest one is answered.
    m_connectResponseSender = std::move(connectResponseSender);

    if (notifyListeningPeerAboutConnectRequest(connection, request))
    {
        m_timer.start(
            m_settings.connectionParameters().connectionAckAwaitTimeout,
            [this]() { noConnectionAckOnTime(); });
        m_state = State::waitingServerPeerUDPAddress;
    }
}

void UDPHolePunchingConnectionInitiationFsm::processConnectionAckRequest(
    const ConnectionPtr& connection,
    api::ConnectionAckRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        m_sessionStatisticsInfo.destinationHostEndpoint =
            connection->getSourceAddress().toString().toUtf8();
    }

    if (m_state == State::waitingConnectionResult || m_state == State::fini)
    {
        VELA_DEBUG(this, "Connection %1. Received connectionAck while in %2 state. Ignoring...",
            m_connectionId, toString(m_state));
        completionHandler(api::ResultCode::ok);
        return;
    }

    if (connection->transportProtocol() == TransportProtocol::udp)
    {
        request.udpEndpointList.insert(
            request.udpEndpointList.begin(), connection->getSourceAddress());
    }

    if (request.udpEndpointList.empty() && request.tcpEndpointList.empty())
    {
        completionHandler(api::ResultCode::noEndpoints);
        postDone(api::ResultCode::noEndpoints);
        return;
    }

    std::vector<SocketAddress> tcpEndpoints = m_serverPeerData.endpoints;
    tcpEndpoints.insert(
        tcpEndpoints.end(), request.tcpEndpointList.begin(), request.tcpEndpointList.end());

    m_state = State::waitingConnectionResult;
    sendConnectResponse(api::ResultCode::ok, prepareConnectResponse(request, std::move(tcpEndpoints)));
    completionHandler(api::ResultCode::ok);

    m_timer.start(
        m_settings.connectionParameters().connectionResultWaitTimeout,
        [this]() { done(api::ResultCode::timedOut); });
}

void UDPHolePunchingConnectionInitiationFsm::processConnectionResultRequest(
    api::ConnectionResultRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    if (m_state == State::init || m_state == State::waitingServerPeerUDPAddress)
    {
        VELA_VERBOSE(this, "Connection %1. Received ConnectionResultRequest while in state %2",
            m_connectionId, toString(m_state));
    }

    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        m_sessionStatisticsInfo.resultCode = request.resultCode;
    }
    completionHandler(api::ResultCode::ok);
    postDone(api::ResultCode::ok);
}

bool UDPHolePunchingConnectionInitiationFsm::notifyListeningPeerAboutConnectRequest(
    const ConnectionPtr& connection, const api::ConnectRequest& request)
{
    const auto serverConnection = m_serverConnection.lock();
    if (!serverConnection)
    {
        postDone(api::ResultCode::serverConnectionClosed);
        return false;
    }

    // The outcome of the send is not observed: the ack time-out covers a lost indication.
    serverConnection->sendMessage(prepareConnectionRequestedIndication(connection, request), nullptr);
    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        m_sessionStatisticsInfo.connectionMethods = kOfferedConnectionMethods;
    }
    return true;
}

vela::stun::Message UDPHolePunchingConnectionInitiationFsm::prepareConnectionRequestedIndication(
    const ConnectionPtr& connection, const api::ConnectRequest& request) const
{
    const SocketAddress sourceAddress = connection->getSourceAddress();

    api::ConnectionRequestedEvent event;
    event.connectSessionId = request.connectSessionId;
    event.originatingPeerId = request.originatingPeerId;
    event.udpEndpointList = request.udpEndpointList;
    for (SocketAddress& endpoint: event.udpEndpointList)
    {
        if (endpoint.port() == 0)
            endpoint.setPort(sourceAddress.port());
    }
    if (!request.ignoreSourceAddress)
        event.udpEndpointList.insert(event.udpEndpointList.begin(), sourceAddress);
    event.connectionMethods = kOfferedConnectionMethods;
    event.params = static_cast<const api::ConnectionParameters&>(m_settings.connectionParameters());
    event.peerInfo = request.peerInfo;

    vela::stun::Message message(vela::stun::Header(
        vela::stun::MessageClass::indication, api::ConnectionRequestedEvent::kMethod));
    event.serialize(&message);
    return message;
}

api::ConnectResponse UDPHolePunchingConnectionInitiationFsm::prepareConnectResponse(
    const api::ConnectionAckRequest& ackRequest,
    std::vector<SocketAddress> tcpEndpoints) const
{
    api::ConnectResponse response;
    response.params = static_cast<const api::ConnectionParameters&>(m_settings.connectionParameters());
    response.udpEndpointList = ackRequest.udpEndpointList;
    response.tcpEndpointList = std::move(tcpEndpoints);
    response.peerInfo = ackRequest.peerInfo;
    response.destinationHostFullName = m_serverPeerData.hostName;
    if (!m_settings.trafficRelay().url.isEmpty())
        response.trafficRelayUrl = m_settings.trafficRelay().url.toUtf8();
    return response;
}

void UDPHolePunchingConnectionInitiationFsm::noConnectionAckOnTime()
{
    m_state = State::waitingConnectionResult;
    sendConnectResponse(
        api::ResultCode::noReplyFromServer,
        prepareConnectResponse(api::ConnectionAckRequest(), {}));

    const auto resultWaitTimeout = m_settings.connectionParameters().connectionResultWaitTimeout;
    if (resultWaitTimeout == std::chrono::milliseconds::zero())
    {
        // Run from the timer, never from an entry point: the finish handler may be called here.
        done(api::ResultCode::timedOut);
        return;
    }
    m_timer.start(resultWaitTimeout, [this]() { done(api::ResultCode::timedOut); });
}

void UDPHolePunchingConnectionInitiationFsm::sendConnectResponse(
    api::ResultCode resultCode, const api::ConnectResponse& response)
{
    VELA_VERBOSE(this, "Connection %1. Sending connect response (%2) while in state %3",
        m_connectionId, api::toString(resultCode), toString(m_state));

    ConnectResponseSender sender = std::move(m_connectResponseSender);
    m_connectResponseSender = nullptr;

    // Remembered even when no request is waiting (the rare orders): the first one to come gets it.
    m_connectResponse = std::make_pair(resultCode, response);
    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        if (m_sessionStatisticsInfo.answerTime.time_since_epoch().count() == 0)
            m_sessionStatisticsInfo.answerTime = vela::utils::utcTime();
    }

    if (sender)
        sender(resultCode, response);
}

void UDPHolePunchingConnectionInitiationFsm::repeatConnectResponse(
    const ConnectResponseSender& connectResponseSender)
{
    if (connectResponseSender)
        connectResponseSender(m_connectResponse->first, m_connectResponse->second);
}

bool UDPHolePunchingConnectionInitiationFsm::connectResponseHasAlreadyBeenSent() const
{
    if (!m_connectResponse)
        return false;
    VELA_ASSERT(m_state >= State::waitingConnectionResult, "m_state >= State::waitingConnectionResult");
    return true;
}

void UDPHolePunchingConnectionInitiationFsm::updateSessionStatistics(
    const ConnectionPtr& connection, const api::ConnectRequest& request)
{
    const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
    m_sessionStatisticsInfo.originatingHostEndpoint =
        connection->getSourceAddress().toString().toUtf8();
    m_sessionStatisticsInfo.originatingHostName = request.originatingPeerId;
    m_sessionStatisticsInfo.destinationHostName = request.destinationHostName;
}

void UDPHolePunchingConnectionInitiationFsm::postDone(api::ResultCode resultCode)
{
    post([this, resultCode]() { done(resultCode); });
}

void UDPHolePunchingConnectionInitiationFsm::done(api::ResultCode resultCode)
{
    if (m_state == State::init || m_state == State::waitingServerPeerUDPAddress)
    {
        const bool noRequestToAnswer = !m_connectResponseSender && !m_connectRequestReceived;
        sendConnectResponse(resultCode, api::ConnectResponse());
        if (noRequestToAnswer && m_onFsmFinished)
        {
            // No connect request has reached the session yet, though one is on its way (the
            // owner hands it over right after creating the session). Keep the answer for it and
            // finish once it has been given, or after the ack time-out at the latest.
            m_state = State::fini;
            m_finishPending = true;
            m_timer.start(
                m_settings.connectionParameters().connectionAckAwaitTimeout,
                [this]()
                {
                    m_finishPending = false;
                    finish();
                });
            return;
        }
    }

    m_state = State::fini;
    finish();
}

void UDPHolePunchingConnectionInitiationFsm::finish()
{
    m_state = State::fini;
    m_timer.cancelSync();
    if (!m_onFsmFinished)
        return;

    api::NatTraversalResultCode resultCode;
    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        resultCode = m_sessionStatisticsInfo.resultCode;
    }
    auto onFsmFinished = std::move(m_onFsmFinished);
    m_onFsmFinished = nullptr;
    // Normally destroys this object: nothing of it is touched afterwards.
    onFsmFinished(resultCode);
}

} // namespace vela::hpm
