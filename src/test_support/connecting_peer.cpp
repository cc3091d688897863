/*
 * Plays the connecting peer of a mediated connection in one blocking call and records how far it
 * got. connect() asks the mediator for the server's endpoints, moves the same UDP socket into a
 * UDT rendezvous, runs two STUN requests through exchange(), and reports the outcome. Each stage
 * starts only if the one before it succeeded, and the first failure decides natTraversalResult.
 * addStep() logs each attempted stage in the result and passes it to the step handler. The session
 * id ties the stages together: it goes out with the connect request, is compared with the server's
 * SYN answer, and returns in the report.
 */
#include "src/test_support/connecting_peer.h"

#include <future>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/api/tunnel_connection_chosen_request.h"
#include "platform/hpm/api/tunnel_connection_chosen_response.h"
#include "platform/hpm/api/udp_hole_punching_syn_request.h"
#include "platform/hpm/api/udp_hole_punching_syn_response.h"
#include "platform/hpm/client/make_sync_call.h"
#include "platform/hpm/client/mediator_client_udp_connection.h"
#include "platform/stun/message_parser.h"
#include "platform/utils/container_string.h"
#include "platform/utils/uuid.h"
#include "src/test_support/udt_stream_socket.h"

namespace vela::hpm::test {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start)
{
    // The steady clock keeps durations unaffected by changes of the system time. The cast cuts off
    // fractions, so a step of 1.9 ms is recorded as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

QString endpointsText(const std::vector<SocketAddress>& endpoints)
{
    return vela::utils::containerString(endpoints);
}

} // namespace

ConnectingPeer::ConnectingPeer(const SocketAddress& mediatorUdpEndpoint):
    m_mediatorUdpEndpoint(mediatorUdpEndpoint)
{
}

ConnectingPeer::~ConnectingPeer() = default;

std::tuple<api::ResultCode, std::vector<QByteArray>> ConnectingPeer::resolveDomain(const QByteArray& systemId)
{
    api::MediatorClientUdpConnection connection(m_mediatorUdpEndpoint);
    // Only the timeout is adjustable. The same 7 and 16 are passed at both places in connect()
    // where a mediator connection is made, so change them together.
    if (m_udpRetransmissionTimeout)
        connection.setRetransmissionParameters(*m_udpRetransmissionTimeout, 7, 16);
    api::ResolveDomainRequest request;
    request.domainName = systemId;
    // The lambda can capture the local connection and request by reference because this thread
    // waits here until the answer has been handed over.
    auto [resultCode, response] = api::makeSyncCall<api::ResultCode, api::ResolveDomainResponse>(
        std::function<void(std::function<void(api::ResultCode, api::ResolveDomainResponse)>)>(
            [&](std::function<void(api::ResultCode, api::ResolveDomainResponse)> handler)
            {
                connection.resolveDomain(request, std::move(handler));
            }));
    // The host names are passed on whatever the result code is, so callers should look at the code
    // first.
    return std::make_tuple(resultCode, response.hostNames);
}

ConnectingPeer::Result ConnectingPeer::connect(
    const QByteArray& destinationHostName, QByteArray connectSessionId, bool reportResult)
{
    Result result;
    // The id is settled before anything is sent, because the connect request, the check of the SYN
    // answer and the final report all have to carry the same one.
    if (connectSessionId.isEmpty())
        connectSessionId = vela::utils::KwUuid::createUuid().toSimpleByteArray();

    // 1. connect over UDP.
    auto connection = std::make_unique<api::MediatorClientUdpConnection>(m_mediatorUdpEndpoint);
    if (m_udpRetransmissionTimeout)
        connection->setRetransmissionParameters(*m_udpRetransmissionTimeout, 7, 16);
    api::ConnectRequest request;
    request.destinationHostName = destinationHostName;
    // A fresh peer id is made for each call, so two calls with the same session id still present
    // themselves as different peers.
    request.originatingPeerId = vela::utils::KwUuid::createUuid().toSimpleByteArray();
    request.connectSessionId = connectSessionId;
    // Hole punching is the one method offered. TCP endpoints in the answer are written to the step
    // details but are not tried.
    request.connectionMethods = api::ConnectionMethod::udpHolePunching;
    request.ignoreSourceAddress = false;

    auto start = Clock::now();
    std::tie(result.connectResultCode, result.connectResponse) =
        api::makeSyncCall<api::ResultCode, api::ConnectResponse>(
            std::function<void(std::function<void(api::ResultCode, api::ConnectResponse)>)>(
                [&](std::function<void(api::ResultCode, api::ConnectResponse)> handler)
                {
                    connection->connect(request, std::move(handler));
                }));
    // The local address is read now, while the connection still owns its socket; the rendezvous
    // below takes the socket away.
    addStep(&result, {
        QStringLiteral("connect"),
        result.connectResultCode == api::ResultCode::ok,
        QStringLiteral("session %1 to %2 from %3: %4, server %5, udp %6, tcp %7")
            .arg(QString::fromUtf8(connectSessionId), QString::fromUtf8(destinationHostName),
                connection->localAddress().toString(), api::toString(result.connectResultCode),
                QString::fromUtf8(result.connectResponse.destinationHostFullName),
                endpointsText(result.connectResponse.udpEndpointList),
                endpointsText(result.connectResponse.tcpEndpointList)),
        since(start)});

    // Declared outside the branches so that an established UDT connection stays open while step 5
    // reports to the mediator; it closes when connect() returns.
    auto udt = std::make_unique<UdtStreamSocket>();
    if (result.connectResultCode != api::ResultCode::ok)
    {
        // networkError stands for no usable answer at all, and any other code for an answer that
        // refused the request. In both cases the connection keeps its socket and is used again for
        // the report.
        result.natTraversalResult = result.connectResultCode == api::ResultCode::networkError
            ? api::NatTraversalResultCode::noResponseFromMediator
            : api::NatTraversalResultCode::mediatorReportedError;
    }
    else if (result.connectResponse.udpEndpointList.empty())
    {
        result.natTraversalResult = api::NatTraversalResultCode::targetPeerHasNoUdpAddress;
    }
    else
    {
        // 2. UDT rendezvous from the UDP socket the mediator saw.
        start = Clock::now();
        // Only the first endpoint is tried: if the mediator lists two, the second is ignored even
        // when the first cannot be reached.
        const SocketAddress target = result.connectResponse.udpEndpointList.front();
        std::promise<std::unique_ptr<network::UdpSocket>> taken;
        // The socket is taken on the connection's own I/O thread so that it is not pulled away
        // during an operation there. Capturing the local promise by reference works because this
        // thread waits for the value on the next line.
        connection->dispatch([&]() { taken.set_value(connection->takeSocket()); });
        std::unique_ptr<network::UdpSocket> udpSocket = taken.get_future().get();
        // With its socket gone the connection has no further use. The null pointer also tells step
        // 5 that it has to open a new one.
        connection.reset();

        // This starting value remains if the socket cannot be bound or switched to rendezvous
        // mode, so a failed preparation is handled like a failed connect.
        SystemError::ErrorCode connectResult = SystemError::invalidData;
        if (udt->bindToUdpSocket(std::move(udpSocket)) && udt->setRendezvous(true))
        {
            // Must be set before connectAsync(): the wait on the future below has no limit of its
            // own, so this timeout is what bounds the step.
            udt->setConnectTimeout(m_rendezvousTimeout);
            auto connected = std::make_shared<std::promise<SystemError::ErrorCode>>();
            udt->connectAsync(target, [connected](SystemError::ErrorCode e) { connected->set_value(e); });
            connectResult = connected->get_future().get();
        }
        result.udtConnected = connectResult == SystemError::noError;
        addStep(&result, {
            QStringLiteral("rendezvous"),
            result.udtConnected,
            QStringLiteral("UDT from %1 to %2: %3")
                .arg(udt->getLocalAddress().toString(), target.toString(), SystemError::toString(connectResult)),
            since(start)});

        if (!result.udtConnected)
        {
            result.natTraversalResult = api::NatTraversalResultCode::udtConnectFailed;
        }
        else
        {
            // 3. The hole-punching SYN: the answer names the server's session.
            start = Clock::now();
            QString errorText;
            auto synAnswer = exchange(udt.get(), api::UdpHolePunchingSynRequest().toMessage(), &errorText);
            api::UdpHolePunchingSynResponse synResponse;
            // Three outcomes are kept apart: a readable answer gives the session id, an unreadable
            // one gives the parser's text, and a missing one leaves the text written by
            // exchange().
            if (synAnswer && synResponse.parse(*synAnswer))
                result.synSessionId = synResponse.connectSessionId;
            else if (synAnswer)
                errorText = synResponse.errorText();
            // An answer alone is not enough, since another server could be listening at that
            // endpoint. If session "a" was requested and the answer says "b", the step fails and
            // the outcome becomes endpointVerificationFailure, while no answer gives
            // noSynFromTargetPeer.
            const bool synOk = result.synSessionId && *result.synSessionId == connectSessionId;
            addStep(&result, {
                QStringLiteral("syn"),
                synOk,
                result.synSessionId
                    ? QStringLiteral("answered with session %1").arg(QString::fromUtf8(*result.synSessionId))
                    : QStringLiteral("no answer: %1").arg(errorText),
                since(start)});

            if (!result.synSessionId)
            {
                result.natTraversalResult = api::NatTraversalResultCode::noSynFromTargetPeer;
            }
            else if (!synOk)
            {
                result.natTraversalResult = api::NatTraversalResultCode::endpointVerificationFailure;
            }
            else
            {
                // 4. Tell the server this connection is the one kept.
                start = Clock::now();
                auto chosenAnswer = exchange(
                    udt.get(), api::TunnelConnectionChosenRequest().toMessage(), &errorText);
                api::TunnelConnectionChosenResponse chosenResponse;
                // A missing answer here marks the step as failed but leaves natTraversalResult at
                // ok, so the mediator is still told that the traversal worked. Check this flag to
                // notice the difference.
                result.tunnelConnectionChosenAnswered = chosenAnswer && chosenResponse.parse(*chosenAnswer);
                addStep(&result, {
                    QStringLiteral("tunnelConnectionChosen"),
                    result.tunnelConnectionChosenAnswered,
                    result.tunnelConnectionChosenAnswered
                        ? QStringLiteral("answered")
                        : QStringLiteral("no answer: %1").arg(errorText),
                    since(start)});
            }
        }
    }

    // Without a report, connectionResultCode keeps its initial networkError and no
    // "connectionResult" step is added, so that code must not be read as a failure in this case.
    if (!reportResult)
        return result;

    // 5. Report the outcome (from a new UDP socket when the first one went to UDT).
    start = Clock::now();
    if (!connection)
    {
        connection = std::make_unique<api::MediatorClientUdpConnection>(m_mediatorUdpEndpoint);
        if (m_udpRetransmissionTimeout)
            connection->setRetransmissionParameters(*m_udpRetransmissionTimeout, 7, 16);
    }
    api::ConnectionResultRequest resultRequest;
    resultRequest.connectSessionId = connectSessionId;
    resultRequest.resultCode = result.natTraversalResult;
    // makeSyncCall() returns a tuple even for a single value, hence the one-element tie.
    std::tie(result.connectionResultCode) = api::makeSyncCall<api::ResultCode>(
        std::function<void(std::function<void(api::ResultCode)>)>(
            [&](std::function<void(api::ResultCode)> handler)
            {
                connection->connectionResult(resultRequest, std::move(handler));
            }));
    addStep(&result, {
        QStringLiteral("connectionResult"),
        result.connectionResultCode == api::ResultCode::ok,
        QStringLiteral("reported %1: %2")
            .arg(api::toString(result.natTraversalResult), api::toString(result.connectionResultCode)),
        since(start)});
    return result;
}

void ConnectingPeer::addStep(Result* result, Step step)
{
    // The handler has to run before the step is moved into the list. It runs on the thread that
    // called connect() and holds up the next step, but its time is not counted: the duration is
    // already fixed, and connect() restarts the clock for each step.
    if (m_stepHandler)
        m_stepHandler(step);
    result->steps.push_back(std::move(step));
}

boost::optional<vela::stun::Message> ConnectingPeer::exchange(
    UdtStreamSocket* socket, vela::stun::Message request, QString* errorText)
{
    // Copied before the exchange begins; the answer is recognised by this id, so messages that
    // belong to other transactions can be skipped.
    const QByteArray transactionId = request.header.transactionId;
    const QByteArray bytes = request.serialize();
    // One deadline covers the send and all reads together. With the default of 5000 ms, a send
    // that takes 1200 ms leaves 3800 ms for the answer, however many pieces it arrives in.
    const auto deadline = Clock::now() + m_responseTimeout;

    // The callback shares ownership of the promise, so the promise outlives whichever of the two,
    // this function or the callback, finishes first.
    auto sent = std::make_shared<std::promise<SystemError::ErrorCode>>();
    socket->sendAsync(bytes, [sent](SystemError::ErrorCode e, std::size_t) { sent->set_value(e); });
    auto sentFuture = sent->get_future();
    if (sentFuture.wait_until(deadline) != std::future_status::ready)
    {
        socket->cancelIOSync();
        *errorText = QStringLiteral("send timed out");
        return boost::none;
    }
    if (const SystemError::ErrorCode e = sentFuture.get(); e != SystemError::noError)
    {
        *errorText = SystemError::toString(e);
        return boost::none;
    }

    // Parser and message live outside the read loop because an answer may be split over several
    // reads; the parser carries its state from one to the next.
    vela::stun::MessageParser parser;
    vela::stun::Message message;
    parser.setMessage(&message);
    QByteArray buffer;
    buffer.reserve(16 * 1024);
    for (;;)
    {
        // Because of the reserve() above, emptying the buffer keeps its memory, so the loop does
        // not allocate anew for each read.
        buffer.resize(0);
        auto read = std::make_shared<std::promise<std::pair<SystemError::ErrorCode, std::size_t>>>();
        socket->readSomeAsync(&buffer,
            [read](SystemError::ErrorCode e, std::size_t n) { read->set_value({e, n}); });
        auto readFuture = read->get_future();
        if (readFuture.wait_until(deadline) != std::future_status::ready)
        {
            // The pending read holds a pointer to the local buffer, so it must be cancelled, and
            // the cancellation waited for, before this function returns and the buffer is
            // destroyed.
            socket->cancelIOSync();
            *errorText = QStringLiteral("timed out after %1 ms").arg(m_responseTimeout.count());
            return boost::none;
        }
        const auto [errorCode, bytesRead] = readFuture.get();
        // Zero bytes without an error means that the other side has closed the stream, so no
        // answer can follow.
        if (errorCode != SystemError::noError || bytesRead == 0)
        {
            *errorText = errorCode != SystemError::noError
                ? SystemError::toString(errorCode)
                : QStringLiteral("connection closed by the server");
            return boost::none;
        }
        std::size_t offset = 0;
        while (offset < static_cast<std::size_t>(buffer.size()))
        {
            std::size_t consumed = 0;
            // This is a view into the buffer, not a copy. It is valid only until the buffer
            // changes, which is why all bytes are parsed before the next read.
            const QByteArray data = QByteArray::fromRawData(
                buffer.constData() + offset, buffer.size() - static_cast<int>(offset));
            const vela::utils::ParserState state = parser.parse(data, &consumed);
            offset += consumed;
            if (state == vela::utils::ParserState::failed)
            {
                *errorText = parser.errorText();
                return boost::none;
            }
            if (state == vela::utils::ParserState::done)
            {
                // One read can hold several messages. A message with another transaction id is
                // passed over and parsing goes on behind it.
                if (message.header.transactionId == transactionId
                    && message.header.messageClass == vela::stun::MessageClass::successResponse)
                {
                    return message;
                }
                // The id matches but the class is not a success, so the request is settled and
                // waiting longer would gain nothing.
                if (message.header.transactionId == transactionId)
                {
                    *errorText = QStringLiteral("error response");
                    return boost::none;
                }
            }
            // If the parser took nothing, the offset would not move and this inner loop would
            // never end; leave it and read more data.
            if (consumed == 0)
                break;
        }
    }
}

} // namespace vela::hpm::test
