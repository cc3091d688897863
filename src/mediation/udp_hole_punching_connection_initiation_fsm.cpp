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
        case State::serverConnectionLost:
            return QStringLiteral("serverConnectionLost");
        case State::answeredBeforeConnectRequest:
            return QStringLiteral("answeredBeforeConnectRequest");
        case State::finishPending:
            return QStringLiteral("finishPending");
        case State::stopped:
            return QStringLiteral("stopped");
    }
    return QStringLiteral("unknown");
}

UDPHolePunchingConnectionInitiationFsm::UDPHolePunchingConnectionInitiationFsm(
    QByteArray sessionId,
    const ListeningPeerData& serverPeerData,
    std::function<void(api::NatTraversalResultCode)> onFsmFinishedEventHandler,
    const conf::Settings& settings,
    RemoteSender remoteSender)
    :
    m_sessionId(std::move(sessionId)),
    m_onFsmFinished(std::move(onFsmFinishedEventHandler)),
    m_settings(settings),
    m_serverConnection(serverPeerData.peerConnection),
    m_remoteSender(std::move(remoteSender)),
    m_serverPeerData(serverPeerData)
{
    if (m_remoteSender)
    {
        // The server is another instance's: the session stays on the thread it got.
        m_sessionStatisticsInfo.startTime = vela::utils::utcTime();
        m_sessionStatisticsInfo.sessionId = m_sessionId;
        bindToAioThread(getAioThread());
    }
    else if (const auto serverConnection = m_serverConnection.lock())
    {
        m_sessionStatisticsInfo.startTime = vela::utils::utcTime();
        m_sessionStatisticsInfo.sessionId = m_sessionId;
        // Every step runs on one thread: the server's connection's unless the owner moves the
        // session before start().
        bindToAioThread(serverConnection->getAioThread());
    }
    else
    {
        // The timer is put on the object's own thread, wherever that is; start() ends the session.
        bindToAioThread(getAioThread());
    }
}

UDPHolePunchingConnectionInitiationFsm::~UDPHolePunchingConnectionInitiationFsm()
{
    // The stop has to happen here, while m_timer and this class's stopWhileInAioThread() still
    // exist; by the time the base destructor runs, both are gone.
    if (isInSelfAioThread())
        stopWhileInAioThread();
    else
        pleaseStopSync(); //< returns at once when the owner has stopped the object already
}

void UDPHolePunchingConnectionInitiationFsm::bindToAioThread(
    vela::network::aio::AbstractAioThread* aioThread)
{
    // Session and timer must share one thread: the time-out callbacks change m_state and the
    // stored answer without locking, just as the request handlers do.
    BasicPollable::bindToAioThread(aioThread);
    m_timer.bindToAioThread(aioThread);
}

void UDPHolePunchingConnectionInitiationFsm::start()
{
    // Queued, never run here: the owner may be holding the lock that its finish handler takes.
    if (!m_remoteSender && m_serverConnection.expired())
        postDone(api::ResultCode::serverConnectionClosed);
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
    // Empties the source explicitly, since a moved-from std::function is left in an unspecified
    // state. Exactly one holder keeps the completion, so a lambda that is moved into a queue and
    // then destroyed does not answer the request early.
    AnsweredOnDrop(AnsweredOnDrop&& other) noexcept: m_handler(std::exchange(other.m_handler, nullptr)) {}
    AnsweredOnDrop& operator=(AnsweredOnDrop&&) = delete;
    ~AnsweredOnDrop()
    {
        // Rest() supplies default values for the remaining arguments: a dropped connect request
        // gets notFound with an empty ConnectResponse, a dropped ack or result gets notFound
        // alone.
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
    // The lambda is mutable because it moves the request out and calls take(), which changes the
    // guard. Once take() has run, the process method alone is responsible for answering.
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
    AckSource source;
    source.address = connection->getSourceAddress();
    source.overUdp = connection->transportProtocol() == TransportProtocol::udp;
    onConnectionAckRequest(std::move(source), std::move(request), std::move(completionHandler));
}

void UDPHolePunchingConnectionInitiationFsm::onConnectionAckRequest(
    AckSource source,
    api::ConnectionAckRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    dispatch(
        [this, source = std::move(source), request = std::move(request),
            answer = AnsweredOnDrop<>(std::move(completionHandler))]() mutable
        {
            processConnectionAckRequest(source, std::move(request), answer.take());
        });
}

void UDPHolePunchingConnectionInitiationFsm::onServerUnreachable(api::ResultCode resultCode)
{
    dispatch(
        [this, resultCode]()
        {
            switch (m_state)
            {
                case State::waitingServerPeerUDPAddress:
                    // As a lost server connection: the end is queued and answers the client.
                    VELA_DEBUG(this, "Connection %1. The server could not be told: %2",
                        m_sessionId, api::toString(resultCode));
                    enter(State::serverConnectionLost);
                    postDone(resultCode);
                    return;
                case State::init:
                case State::serverConnectionLost:
                case State::answeredBeforeConnectRequest:
                case State::waitingConnectionResult:
                case State::finishPending:
                case State::fini:
                case State::stopped:
                    VELA_VERBOSE(this, "Connection %1. The server could not be told (%2) while in state %3",
                        m_sessionId, api::toString(resultCode), toString(m_state));
                    return;
            }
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
    // The copy is made under the lock, so the caller never sees a record that is half updated by
    // the session's thread.
    const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
    return m_sessionStatisticsInfo;
}

void UDPHolePunchingConnectionInitiationFsm::stopWhileInAioThread()
{
    switch (m_state)
    {
        case State::waitingServerPeerUDPAddress:
        case State::serverConnectionLost:
            VELA_VERBOSE(this, "Connection %1. Stopped while in state %2; the connect request is not answered",
                m_sessionId, toString(m_state));
            m_connectResponseSender = nullptr;
            break;
        case State::init:
        case State::waitingConnectionResult:
        case State::answeredBeforeConnectRequest:
        case State::finishPending:
        case State::fini:
        case State::stopped:
            break;
    }
    enter(State::stopped);
}

void UDPHolePunchingConnectionInitiationFsm::enter(State state)
{
    m_state = state;
    const conf::ConnectionParameters& parameters = m_settings.connectionParameters();
    switch (state)
    {
        case State::waitingServerPeerUDPAddress:
        case State::finishPending:
            m_timer.start(parameters.connectionAckAwaitTimeout, [this]() { onDeadline(); });
            return;
        case State::waitingConnectionResult:
        case State::answeredBeforeConnectRequest:
            m_timer.start(parameters.connectionResultWaitTimeout, [this]() { onDeadline(); });
            return;
        case State::init:
        case State::serverConnectionLost:
        case State::fini:
            m_timer.cancelSync();
            return;
        case State::stopped:
            m_timer.pleaseStopSync(true);
            return;
    }
}

void UDPHolePunchingConnectionInitiationFsm::processConnectRequest(
    const ConnectionPtr& connection,
    api::ConnectRequest request,
    ConnectResponseSender connectResponseSender)
{
    switch (m_state)
    {
        case State::init:
        case State::waitingServerPeerUDPAddress:
            updateSessionStatistics(connection, request);
            // An earlier, unanswered copy of the request is dropped: only the latest one is answered.
            m_connectResponseSender = std::move(connectResponseSender);
            if (notifyListeningPeerAboutConnectRequest(connection, request))
            {
                enter(State::waitingServerPeerUDPAddress); //< a copy restarts the ack wait
            }
            else
            {
                enter(State::serverConnectionLost);
                postDone(api::ResultCode::serverConnectionClosed);
            }
            return;

        case State::serverConnectionLost:
            // The end of the session is queued already; it answers this latest copy.
            updateSessionStatistics(connection, request);
            m_connectResponseSender = std::move(connectResponseSender);
            return;

        case State::answeredBeforeConnectRequest:
            // The first request: the client has its answer now, and the result wait starts.
            updateSessionStatistics(connection, request);
            repeatConnectResponse(connectResponseSender);
            enter(State::waitingConnectionResult);
            return;

        case State::finishPending:
            // The first request of a session that has ended: it takes the kept answer, and the
            // session finishes, queued (never from inside an entry point).
            updateSessionStatistics(connection, request);
            repeatConnectResponse(connectResponseSender);
            enter(State::fini);
            post([this]() { finish(); });
            return;

        case State::waitingConnectionResult:
        case State::fini:
            repeatConnectResponse(connectResponseSender);
            return;

        case State::stopped:
            if (connectResponseSender)
                connectResponseSender(api::ResultCode::notFound, api::ConnectResponse());
            return;
    }
}

void UDPHolePunchingConnectionInitiationFsm::processConnectionAckRequest(
    const AckSource& source,
    api::ConnectionAckRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    {
        // The same text as SocketAddress::toString(), without a QString and inet_ntop().
        QByteArray destinationEndpoint;
        source.address.appendTo(&destinationEndpoint);
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        m_sessionStatisticsInfo.destinationHostEndpoint = std::move(destinationEndpoint);
    }

    State answered = State::waitingConnectionResult; //< the state once the client has the answer
    switch (m_state)
    {
        case State::init:
            // No connect request has reached the session yet: the answer is kept for it.
            answered = State::answeredBeforeConnectRequest;
            break;
        case State::waitingServerPeerUDPAddress:
        case State::serverConnectionLost:
            break;

        case State::answeredBeforeConnectRequest:
        case State::waitingConnectionResult:
        case State::finishPending:
        case State::fini:
            VELA_DEBUG(this, "Connection %1. Received connectionAck while in %2 state. Ignoring...",
                m_sessionId, toString(m_state));
            completionHandler(api::ResultCode::ok);
            return;

        case State::stopped:
            completionHandler(api::ResultCode::notFound);
            return;
    }

    if (source.overUdp)
        request.udpEndpointList.insert(request.udpEndpointList.begin(), source.address);

    if (request.udpEndpointList.empty() && request.tcpEndpointList.empty())
    {
        // The state stays as it is until the queued end runs.
        completionHandler(api::ResultCode::noEndpoints);
        postDone(api::ResultCode::noEndpoints);
        return;
    }

    std::vector<SocketAddress> tcpEndpoints = m_serverPeerData.endpoints;
    tcpEndpoints.insert(
        tcpEndpoints.end(), request.tcpEndpointList.begin(), request.tcpEndpointList.end());

    enter(answered);
    sendConnectResponse(api::ResultCode::ok, prepareConnectResponse(request, std::move(tcpEndpoints)));
    completionHandler(api::ResultCode::ok);
}

void UDPHolePunchingConnectionInitiationFsm::processConnectionResultRequest(
    api::ConnectionResultRequest request,
    std::function<void(api::ResultCode)> completionHandler)
{
    switch (m_state)
    {
        case State::init:
        case State::waitingServerPeerUDPAddress:
        case State::serverConnectionLost:
            // The client reports before it has been answered: it is answered by the end below.
            VELA_VERBOSE(this, "Connection %1. Received ConnectionResultRequest while in state %2",
                m_sessionId, toString(m_state));
            break;
        case State::answeredBeforeConnectRequest:
        case State::waitingConnectionResult:
        case State::finishPending:
        case State::fini:
            break;
        case State::stopped:
            completionHandler(api::ResultCode::notFound);
            return;
    }

    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        m_sessionStatisticsInfo.resultCode = request.resultCode;
    }
    completionHandler(api::ResultCode::ok);
    postDone(api::ResultCode::ok);
}

void UDPHolePunchingConnectionInitiationFsm::onDeadline()
{
    switch (m_state)
    {
        case State::waitingServerPeerUDPAddress:
            noConnectionAckOnTime();
            return;

        case State::answeredBeforeConnectRequest:
        case State::waitingConnectionResult:
            done(api::ResultCode::timedOut);
            return;

        case State::finishPending:
            // The first connect request has not come: the kept answer is not asked for.
            enter(State::fini);
            finish();
            return;

        case State::init:
        case State::serverConnectionLost:
        case State::fini:
        case State::stopped:
            // enter() disarms the timer in these states.
            VELA_ASSERT(false, QStringLiteral("Session %1: a deadline in state %2, which has none")
                .arg(QString::fromUtf8(m_sessionId), toString(m_state)));
            return;
    }
}

void UDPHolePunchingConnectionInitiationFsm::done(api::ResultCode resultCode)
{
    switch (m_state)
    {
        case State::init:
            // No connect request has reached the session: the answer is kept for the first one,
            // which the owner hands over right after starting the session.
            sendConnectResponse(resultCode, api::ConnectResponse());
            enter(State::finishPending);
            return;

        case State::waitingServerPeerUDPAddress:
        case State::serverConnectionLost:
            // The client has not been answered: it gets this result code and a default response.
            sendConnectResponse(resultCode, api::ConnectResponse());
            enter(State::fini);
            finish();
            return;

        case State::answeredBeforeConnectRequest:
        case State::waitingConnectionResult:
        case State::finishPending:
            enter(State::fini);
            finish();
            return;

        case State::fini:
            // A queued finish may still be on its way; whichever comes first calls the handler.
            finish();
            return;

        case State::stopped:
            return;
    }
}

bool UDPHolePunchingConnectionInitiationFsm::notifyListeningPeerAboutConnectRequest(
    const ConnectionPtr& connection, const api::ConnectRequest& request)
{
    if (m_remoteSender)
    {
        // A failure to deliver comes back as onServerUnreachable(); a lost one, as a missing ack.
        m_remoteSender(prepareConnectionRequestedIndication(connection, request));
    }
    else
    {
        const auto serverConnection = m_serverConnection.lock();
        if (!serverConnection)
            return false;
        // The outcome of the send is not observed: the ack time-out covers a lost indication.
        // Serialised here, on the session's thread: only its bytes go to the server's thread
        // (a connection that sends only whole messages takes the message).
        vela::stun::Message indication = prepareConnectionRequestedIndication(connection, request);
        const auto encoded = vela::stun::EncodedMessage::encode(indication);
        if (!encoded || !serverConnection->sendEncoded(*encoded, indication.header.transactionId))
            serverConnection->sendMessage(std::move(indication), nullptr);
    }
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

// Also called with an empty ack after the ack time-out. The client then gets no endpoints, but
// still the connection parameters, the server's host name and the relay URL if one is configured.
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
    enter(State::waitingConnectionResult);
    sendConnectResponse(
        api::ResultCode::noReplyFromServer,
        prepareConnectResponse(api::ConnectionAckRequest(), {}));

    if (m_settings.connectionParameters().connectionResultWaitTimeout == std::chrono::milliseconds::zero())
    {
        // Run from the deadline, never from an entry point: the finish handler may be called here.
        done(api::ResultCode::timedOut);
    }
}

void UDPHolePunchingConnectionInitiationFsm::sendConnectResponse(
    api::ResultCode resultCode, const api::ConnectResponse& response)
{
    VELA_VERBOSE(this, "Connection %1. Sending connect response (%2) while in state %3",
        m_sessionId, api::toString(resultCode), toString(m_state));

    ConnectResponseSender sender = std::exchange(m_connectResponseSender, nullptr);

    // Remembered even when no request is waiting (the rare orders): the first one to come gets it.
    m_connectResponse = ConnectAnswer(resultCode, response);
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
        connectResponseSender(m_connectResponse.first, m_connectResponse.second);
}

void UDPHolePunchingConnectionInitiationFsm::updateSessionStatistics(
    const ConnectionPtr& connection, const api::ConnectRequest& request)
{
    QByteArray sourceEndpoint;
    connection->getSourceAddress().appendTo(&sourceEndpoint);
    // Replaced by moving in a copy, not by copy assignment: the bytes replaced may be shared with
    // an indication that another thread has sent and freed its part of, and their release then
    // happens in this code, where ThreadSanitizer sees the shared count (copy assignment
    // releases them inside the Qt library, where it does not, and reports a race that is none).
    const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
    m_sessionStatisticsInfo.originatingHostEndpoint = std::move(sourceEndpoint);
    m_sessionStatisticsInfo.originatingHostName = QByteArray(request.originatingPeerId);
    m_sessionStatisticsInfo.destinationHostName = QByteArray(request.destinationHostName);
}

void UDPHolePunchingConnectionInitiationFsm::postDone(api::ResultCode resultCode)
{
    // Leaves the current call before ending the session, because done() may destroy the object
    // while a caller further up still uses it.
    post([this, resultCode]() { done(resultCode); });
}

void UDPHolePunchingConnectionInitiationFsm::finish()
{
    auto onFsmFinished = std::exchange(m_onFsmFinished, nullptr);
    if (!onFsmFinished)
        return;

    api::NatTraversalResultCode resultCode;
    {
        const std::lock_guard<vela::utils::KwMutex> lock(m_statisticsMutex);
        resultCode = m_sessionStatisticsInfo.resultCode;
    }
    // Normally destroys this object: nothing of it is touched afterwards.
    onFsmFinished(resultCode);
}

} // namespace vela::hpm
