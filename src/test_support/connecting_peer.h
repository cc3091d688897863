#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/result_code.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"

namespace vela::hpm::test {

class UdtStreamSocket;

/**
 * The connecting side of a mediated connection, step by step and blocking (for tests and tools):
 * connect over UDP to the mediator, UDT rendezvous with the server from the same UDP socket,
 * the hole-punching SYN and tunnel-connection-chosen over STUN on the UDT connection, and the
 * report of the outcome (connectionResult) to the mediator. Never call it on an I/O thread.
 */
class ConnectingPeer
{
public:
    struct Step
    {
        QString name; //< "connect", "rendezvous", "syn", "tunnelConnectionChosen", "connectionResult"
        bool succeeded = false; //< whether the step did what it should
        QString details; //< what happened, for people
        std::chrono::milliseconds duration{0}; //< how long the step took
    };

    struct Result
    {
        api::ResultCode connectResultCode = api::ResultCode::networkError; //< the mediator's connect answer
        api::ConnectResponse connectResponse; //< its record when ok
        bool udtConnected = false; //< the rendezvous completed
        boost::optional<QByteArray> synSessionId; //< the session id of the server's SYN answer
        bool tunnelConnectionChosenAnswered = false; //< the server answered tunnel-connection-chosen
        api::NatTraversalResultCode natTraversalResult = api::NatTraversalResultCode::ok; //< reported
        api::ResultCode connectionResultCode = api::ResultCode::networkError; //< answer to the report
        std::vector<Step> steps; //< in order
    };

    explicit ConnectingPeer(const SocketAddress& mediatorUdpEndpoint);
    ~ConnectingPeer();

    /** Called after each step, as it ends. */
    void setStepHandler(std::function<void(const Step&)> handler) { m_stepHandler = std::move(handler); }
    void setRendezvousTimeout(std::chrono::milliseconds timeout) { m_rendezvousTimeout = timeout; }
    void setResponseTimeout(std::chrono::milliseconds timeout) { m_responseTimeout = timeout; }
    /** Short UDP retransmission for tests; the RFC 5389 defaults otherwise. */
    void setUdpRetransmissionTimeout(std::chrono::milliseconds timeout) { m_udpRetransmissionTimeout = timeout; }

    /** Host names of the servers of a system (resolveDomain). */
    std::tuple<api::ResultCode, std::vector<QByteArray>> resolveDomain(const QByteArray& systemId);

    /**
     * The whole exchange with the server named by `destinationHostName` (full host name or system
     * id). With `reportResult` false nothing is sent after the connect answer except the
     * rendezvous steps (the mediator then finishes the session on its time-out).
     */
    Result connect(
        const QByteArray& destinationHostName,
        QByteArray connectSessionId = QByteArray(),
        bool reportResult = true);

private:
    void addStep(Result* result, Step step);
    boost::optional<vela::stun::Message> exchange(
        UdtStreamSocket* socket, vela::stun::Message request, QString* errorText);

    const SocketAddress m_mediatorUdpEndpoint; //< the mediator's UDP STUN endpoint
    std::function<void(const Step&)> m_stepHandler; //< may be empty
    std::chrono::milliseconds m_rendezvousTimeout{10000}; //< of the UDT connect
    std::chrono::milliseconds m_responseTimeout{5000}; //< of each request over UDT
    boost::optional<std::chrono::milliseconds> m_udpRetransmissionTimeout; //< RTO override
};

} // namespace vela::hpm::test
