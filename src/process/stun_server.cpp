/*
 * Brings STUN in over TCP, UDP, an HTTP tunnel and, when configured, the extra sockets of NAT
 * behaviour discovery, all feeding one message dispatcher. The constructor binds every socket and
 * applies the limits, listen() then starts them, and initializeHttpTunnelling() adds the tunnel to
 * an HTTP server that exists separately. m_endpoints holds the addresses TCP really got, and UDP
 * is bound to exactly those. Stopping has two degrees: TCP accepting alone, or TCP accepting
 * together with the reading of datagrams.
 */
#include "stun_server.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "platform/utils/container_string.h"
#include "platform/utils/log/log.h"
#include "src/http/http_server.h"

namespace vela::hpm {

namespace {

/** TCP and UDP port pairs tried when the system chooses the ports. */
constexpr int kPortPairAttempts = 64;

} // namespace

StunServer::StunServer(const conf::Settings& settings):
    m_settings(settings),
    m_stunOverHttpServer(std::make_unique<stun::StunOverHttpServer>(&m_dispatcher)),
    m_tcpStunServer(std::make_unique<network::server::MultiAddressServer<stun::SocketServer>>(
        &m_dispatcher, false, network::NatTraversalSupport::disabled)),
    m_udpStunServer(std::make_unique<network::server::MultiAddressServer<stun::UdpServer>>(
        &m_dispatcher))
{
    // When this throws, ~StunServer() does not run; whatever was bound so far is released by the
    // destructors of the members alone.
    if (!bind())
        throw std::runtime_error("Error binding to specified STUN address");
}

StunServer::~StunServer()
{
    // Reverse order of the members; spelled out because the TCP listeners must close their
    // connections before the dispatcher they feed goes away.
    // The other corners of the discovery answer from the first UDP server: they stop reading first.
    if (m_natBehaviourDiscovery)
        m_natBehaviourDiscovery->stopReceivingMessagesSync();
    m_endpoints.clear();
    m_udpStunServer.reset();
    m_tcpStunServer.reset();
}

bool StunServer::bind()
{
    const auto& addresses = m_settings.stun().addrToListenList;
    if (addresses.empty())
    {
        VELA_ALWAYS(this, "No STUN address to listen");
        return false;
    }

    // UDP takes the ports TCP was given. With port 0 the system chooses a TCP port whose UDP twin
    // another program may hold: then both are given up and a new pair is tried.
    for (int attempt = 1; ; ++attempt)
    {
        if (!m_tcpStunServer->bind(addresses, true))
        {
            VELA_ERROR(this, "Can not bind to TCP addresses: %1", utils::containerString(addresses));
            return false;
        }
        // These carry the ports the system chose in place of 0. A configured port 0 may come back
        // as 41000, and UDP then has to get 41000 too. The order matches the configured list,
        // which the index arithmetic below relies on.
        m_endpoints = m_tcpStunServer->endpoints();
        // A clash here may be cured by another attempt, so it is logged at debug level only; the
        // final failure is logged as an error below.
        if (m_udpStunServer->bind(m_endpoints, true, utils::log::Level::debug))
            break;

        // Index, error code and a copy of the endpoint are taken before the clean-up, because
        // m_endpoints is emptied just below.
        const std::size_t failed = m_udpStunServer->lastFailedIndex();
        const SystemError::ErrorCode error = m_udpStunServer->lastBindError();
        const network::SocketAddress failedEndpoint = m_endpoints.at(failed);
        // All TCP listeners are given up, not just the one whose UDP twin failed, since the next
        // attempt binds the whole configured list again, fixed ports included.
        m_tcpStunServer->clear();
        m_endpoints.clear();
        // The configured address is asked, as m_endpoints no longer shows a 0. A fixed port would
        // only meet the same clash again, so it is not retried.
        const bool portChosenBySystem = std::next(addresses.begin(), failed)->port() == 0;
        // A clash on attempt 63 still leads to attempt 64, whose failure is final. Errors other
        // than an address in use end the loop at once.
        if (portChosenBySystem && error == SystemError::addressInUse && attempt < kPortPairAttempts)
        {
            VELA_DEBUG(this, "UDP port of %1 is taken; trying another port", failedEndpoint);
            continue;
        }
        VELA_ERROR(this, "Failed to bind to address %1. %2",
            failedEndpoint.toString(), SystemError::toString(error));
        VELA_ERROR(this, "Can not bind to UDP addresses: %1", utils::containerString(addresses));
        return false;
    }

    const std::size_t receiveBuffer = m_settings.stun().udpReceiveBufferSize;
    if (receiveBuffer > 0)
    {
        // The settings reader caps this value at an int's largest, so the cast does not cut it.
        const int wanted = static_cast<int>(receiveBuffer);
        m_udpStunServer->forEachListener(
            [this, wanted](stun::UdpServer* server)
            {
                const int granted = server->setReceiveBufferSize(wanted);
                if (granted < wanted)
                {
                    // Datagrams beyond the buffer are lost under bursts; the service still works.
                    VELA_WARNING(this, "UDP receive buffer of %1 is %2 bytes, below stun/udpReceiveBufferSize "
                        "%3: raise net.core.rmem_max or start the service with CAP_NET_ADMIN",
                        server->address().toString(), granted, wanted);
                }
            });
    }

    // Applied while still binding, thus before listen() lets the first connection in.
    const auto inactivityTimeout = m_settings.stun().connectionInactivityTimeout;
    const network::server::StreamConnectionLimits limits = streamLimits();
    const std::size_t maxConnectionsPerAddress = m_settings.stun().maxConnectionsPerAddress;
    m_tcpStunServer->forEachListener(
        [&](stun::SocketServer* server)
        {
            server->setConnectionInactivityTimeout(inactivityTimeout);
            server->setStreamLimits(limits);
            server->setMaxConnectionsPerAddress(maxConnectionsPerAddress);
        });
    return bindNatBehaviourDiscovery();
}

// Discovery being off counts as success and leaves m_natBehaviourDiscovery null, which the other
// methods test before use. When it is configured but cannot be bound, bind() fails and with it the
// construction of the server.
bool StunServer::bindNatBehaviourDiscovery()
{
    const auto& alternate = m_settings.stun().alternateAddress;
    if (!alternate)
        return true;

    stun::UdpServer* primary = nullptr;
    m_udpStunServer->forEachListener(
        [&primary](stun::UdpServer* server)
        {
            // Keeps the first listener visited and ignores the rest, as the alternate address
            // belongs to the first STUN endpoint only.
            if (!primary)
                primary = server;
        });
    m_natBehaviourDiscovery = std::make_unique<stun::NatBehaviourDiscovery>(&m_dispatcher, primary);
    if (primary && m_natBehaviourDiscovery->bind(*alternate))
        return true;

    m_natBehaviourDiscovery.reset();
    VELA_ERROR(this, "Can not bind to the STUN alternate address %1", alternate->toString());
    return false;
}

// Reports failure by throwing. Listeners started before the failing step are not stopped here: if
// UDP fails, TCP is already listening until the caller stops or destroys this object.
void StunServer::listen()
{
    const int backlog = static_cast<int>(m_settings.stun().listenBacklog);
    if (!m_tcpStunServer->listen(backlog))
    {
        throw std::runtime_error(QStringLiteral("Error listening on TCP addresses %1")
            .arg(utils::containerString(m_endpoints)).toStdString());
    }

    if (!m_udpStunServer->listen(backlog))
    {
        throw std::runtime_error(QStringLiteral("Error listening on UDP addresses %1")
            .arg(utils::containerString(m_endpoints)).toStdString());
    }

    if (m_natBehaviourDiscovery && !m_natBehaviourDiscovery->listen())
    {
        // Dereferencing the optional is valid because the discovery object exists only if an
        // alternate address was set.
        throw std::runtime_error(QStringLiteral("Error listening on UDP addresses %1")
            .arg(m_settings.stun().alternateAddress->toString()).toStdString());
    }

    VELA_ALWAYS(this, "STUN Server is listening on %1", utils::containerString(m_endpoints));
}

// Stops the intake but destroys nothing, so the servers remain usable for counters() until the
// destructor. The HTTP tunnel is not touched here.
void StunServer::stopAcceptingNewRequests()
{
    m_tcpStunServer->forEachListener(
        [](stun::SocketServer* server) { server->pleaseStopSync(); });
    m_udpStunServer->forEachListener(
        [](stun::UdpServer* server) { server->stopReceivingMessagesSync(); });
    if (m_natBehaviourDiscovery)
        m_natBehaviourDiscovery->stopReceivingMessagesSync();
}

// Used at the start of a drain, while UDP must go on. If stopAcceptingNewRequests() follows, the
// same listeners get pleaseStopSync() a second time, so that call has to bear repetition.
void StunServer::stopAcceptingNewConnections()
{
    m_tcpStunServer->forEachListener(
        [](stun::SocketServer* server) { server->pleaseStopSync(); });
}

const std::vector<network::SocketAddress>& StunServer::endpoints() const
{
    return m_endpoints;
}

stun::MessageDispatcher& StunServer::dispatcher()
{
    return m_dispatcher;
}

network::server::StreamConnectionLimits StunServer::streamLimits() const
{
    network::server::StreamConnectionLimits limits;
    limits.maxQueuedOutgoingBytes = m_settings.stun().maxQueuedOutgoingBytes;
    limits.incompleteMessageTimeout = m_settings.stun().incompleteMessageTimeout;
    return limits;
}

// Adds up all TCP listeners and the tunnel; UDP has no part in it. Each value is loaded on its own
// while connections may be running, so the result is not a snapshot of one instant.
StunServer::Counters StunServer::counters() const
{
    Counters result;
    const auto add =
        [&result](const network::server::StreamConnectionCounters& counters)
        {
            result.readPauses += counters.readPauses.load();
            result.stalledSendCloses += counters.stalledSendCloses.load();
            result.incompleteMessageCloses += counters.incompleteMessageCloses.load();
            // A peak is not additive: listeners with peaks of 300 and 500 bytes give 500, not 800.
            result.peakQueuedOutgoingBytes = std::max<std::uint64_t>(
                result.peakQueuedOutgoingBytes, counters.peakQueuedOutgoingBytes.load());
        };
    m_tcpStunServer->forEachListener(
        [&](stun::SocketServer* server)
        {
            add(server->connectionCounters());
            result.acceptBackOffs += server->acceptBackOffCount();
            result.rejectedByAddressLimit += server->rejectedByAddressLimitCount();
            result.tcpConnections += server->connectionCount();
        });
    add(m_stunOverHttpServer->connectionCounters());
    result.tunnelConnections = m_stunOverHttpServer->connectionCount();
    return result;
}

void StunServer::initializeHttpTunnelling(http::Server* httpServer)
{
    // Tunnelled connections are STUN connections: the same time-out and limits as over TCP.
    m_stunOverHttpServer->setConnectionInactivityTimeout(m_settings.stun().connectionInactivityTimeout);
    m_stunOverHttpServer->setStreamLimits(streamLimits());
    // Registered last, so that the first tunnelled connection already finds the time-out and
    // limits in place.
    m_stunOverHttpServer->setupHttpTunneling(
        httpServer->messageDispatcher(), QString::fromLatin1(http::kStunOverHttpTunnelPath));
}

} // namespace vela::hpm
