/*
 * Answers STUN Binding requests from four UDP addresses, which lets a client find out how its NAT
 * maps and filters traffic. bind() creates a dispatcher and a server for each of corners 1 to 3,
 * listen() starts them and then hooks into the primary dispatcher, and requests from all four
 * corners meet in processBinding(). A corner's number is a pair of flags, kChangePortBit and
 * kChangeIpBit, so moving to another corner is an XOR. bind() must succeed before listen(), as it
 * fills the servers and the addresses that the answers quote.
 */
#include "platform/stun/server/nat_behaviour_discovery.h"

#include "platform/stun/server/udp_server_connection.h"
#include "platform/utils/log/log.h"

namespace vela::stun {

namespace {

// The method and transaction id are copied from the request, since the client matches an answer to
// its request by the id.
Message bindingAnswer(const Message& request, const SocketAddress& mappedAddress)
{
    Message response(Header(
        MessageClass::successResponse, request.header.method, request.header.transactionId));
    response.newAttribute<attrs::XorMappedAddress>(mappedAddress);
    return response;
}

void sendError(const std::shared_ptr<AbstractServerConnection>& connection, const Message& request,
    int code, const char* reason)
{
    Message response(Header(
        MessageClass::errorResponse, request.header.method, request.header.transactionId));
    response.newAttribute<attrs::ErrorCode>(code, QByteArray(reason));
    if (request.hasFingerprint())
        response.insertFingerprint();
    connection->sendMessage(std::move(response), nullptr);
}

bool isSpecificIpV4(const HostAddress& address)
{
    return address.isIpV4() && !address.isAny();
}

} // namespace

NatBehaviourDiscovery::NatBehaviourDiscovery(
    MessageDispatcher* primaryDispatcher, UdpServer* primaryServer)
    :
    m_primaryDispatcher(primaryDispatcher),
    m_primaryServer(primaryServer)
{
}

NatBehaviourDiscovery::~NatBehaviourDiscovery()
{
    releaseCorners();
}

bool NatBehaviourDiscovery::bind(const SocketAddress& alternate)
{
    const SocketAddress primary = m_primaryServer->address();
    // With a primary port of 3478, an alternate port of 3478 is refused, while 0 passes because
    // the system has yet to choose.
    if (!isSpecificIpV4(primary.address()) || !isSpecificIpV4(alternate.address())
        || primary.address() == alternate.address()
        || (alternate.port() != 0 && alternate.port() == primary.port()))
    {
        VELA_ERROR(this, "NAT behaviour discovery needs two distinct IPv4 addresses and ports; "
            "primary %1, alternate %2", primary, alternate);
        return false;
    }

    for (int attempt = 1; ; ++attempt)
    {
        const SystemError::ErrorCode error = bindCorners(alternate);
        if (error == SystemError::noError)
            return true;
        // Whatever was bound before the failure is released first, so a retry starts afresh and a
        // final failure leaves no corner bound.
        releaseCorners();
        // Only a system-chosen port is worth another try: it was free on the alternate address but
        // may be taken on the primary one, and a new attempt can get another. A fixed port would
        // meet the same conflict again.
        if (alternate.port() == 0 && error == SystemError::addressInUse && attempt < kPortAttempts)
            continue;
        VELA_ERROR(this, "Can not bind NAT behaviour discovery addresses: primary %1, alternate %2. %3",
            primary, alternate, SystemError::toString(error));
        return false;
    }
}

SystemError::ErrorCode NatBehaviourDiscovery::bindCorners(const SocketAddress& alternate)
{
    const SocketAddress primary = m_primaryServer->address();
    m_addresses[0] = primary;
    // Corner 3 first: when the system chooses the alternate port, it does so there.
    const std::array<int, 3> order{3, 1, 2};
    // Starts as the requested port and is replaced by the real one once corner 3 is bound. With 0
    // requested and 40000 given, corner 1 then binds port 40000 on the primary address.
    std::uint16_t alternatePort = alternate.port();
    for (const int corner: order)
    {
        const HostAddress host = (corner & kChangeIpBit) ? alternate.address() : primary.address();
        const std::uint16_t port = (corner & kChangePortBit) ? alternatePort : primary.port();
        // What the corners answer counts with the STUN server's own answers.
        m_dispatchers[corner] = std::make_unique<MessageDispatcher>(&m_primaryDispatcher->counters());
        // Listing CHANGE-REQUEST here marks it as understood for this method. The handler captures
        // `corner` by value, which is how processBinding() learns where a request came in.
        m_dispatchers[corner]->registerRequestProcessor(
            kBindingMethod,
            [this, corner](std::shared_ptr<AbstractServerConnection> connection, Message message)
            {
                processBinding(corner, connection, message);
            },
            {attrs::ChangeRequest::kType});
        m_servers[corner] = std::make_unique<UdpServer>(m_dispatchers[corner].get());
        if (!m_servers[corner]->bind(SocketAddress(host, port)))
        {
            // Read before the logging below, which could overwrite the system's last error.
            const SystemError::ErrorCode error = SystemError::getLastOSErrorCode();
            VELA_DEBUG(this, "Failed to bind to address %1. %2",
                SocketAddress(host, port), SystemError::toString(error));
            // A failure without an error code must not be returned as noError, or bind() would
            // report success.
            return error == SystemError::noError ? SystemError::invalidData : error;
        }
        m_addresses[corner] = m_servers[corner]->address();
        if (corner == 3)
            alternatePort = m_addresses[corner].port();
    }
    return SystemError::noError;
}

void NatBehaviourDiscovery::releaseCorners()
{
    for (int corner = 1; corner < kCornerCount; ++corner)
    {
        // The server goes before its dispatcher because it was given a bare pointer to it.
        m_servers[corner].reset();
        m_dispatchers[corner].reset();
        m_addresses[corner] = SocketAddress();
    }
}

bool NatBehaviourDiscovery::listen()
{
    for (int corner = 1; corner < kCornerCount; ++corner)
    {
        if (!m_servers[corner] || !m_servers[corner]->listen())
            return false;
    }
    // Done last, so the primary address names the other corners only once they are listening, and
    // a failed start leaves its dispatcher as it was. The handler holds a bare `this`, so this
    // object must outlive the requests dispatched to it.
    m_primaryDispatcher->registerRequestProcessor(
        kBindingMethod,
        [this](std::shared_ptr<AbstractServerConnection> connection, Message message)
        {
            processBinding(0, connection, message);
        },
        {attrs::ChangeRequest::kType});
    VELA_ALWAYS(this, "NAT behaviour discovery answers on %1, %2, %3, %4",
        m_addresses[0], m_addresses[1], m_addresses[2], m_addresses[3]);
    return true;
}

void NatBehaviourDiscovery::stopReceivingMessagesSync()
{
    for (int corner = 1; corner < kCornerCount; ++corner)
    {
        // Empty slots are skipped, so this may be called without a successful bind(). The primary
        // server is not stopped here.
        if (m_servers[corner])
            m_servers[corner]->stopReceivingMessagesSync();
    }
}

bool NatBehaviourDiscovery::receivedOnPrimary(const AbstractServerConnection& connection) const
{
    // The cast gives null for a connection that is not a UDP server one, which then counts as not
    // primary.
    const auto* udp = dynamic_cast<const UdpServerConnection*>(&connection);
    return udp && udp->localAddress() == m_addresses[0];
}

UdpServer* NatBehaviourDiscovery::server(int corner) const
{
    return corner == 0 ? m_primaryServer : m_servers[corner].get();
}

void NatBehaviourDiscovery::processBinding(
    int corner, const std::shared_ptr<AbstractServerConnection>& connection, const Message& request)
{
    const auto* change = request.getAttribute<attrs::ChangeRequest>();
    const bool changeIp = change && change->changeIp();
    const bool changePort = change && change->changePort();
    const SocketAddress source = connection->getSourceAddress();

    // Only corner 0 needs this test: the primary dispatcher also serves other transports and
    // endpoints, while the other corners have a dispatcher and a UDP socket of their own.
    if (corner == 0 && !receivedOnPrimary(*connection))
    {
        // TCP, the tunnel, or another endpoint of the STUN server: no other address to answer from.
        if (changeIp || changePort)
        {
            VELA_DEBUG(this, "Refusing CHANGE-REQUEST from %1 over %2", source,
                network::toString(connection->transportProtocol()));
            sendError(connection, request, attrs::ErrorCode::kBadRequest, kChangeNotPossibleReason);
            return;
        }
        Message response = bindingAnswer(request, source);
        if (request.hasFingerprint())
            response.insertFingerprint();
        connection->sendMessage(std::move(response), nullptr);
        return;
    }

    // A request on corner 1 that asks for another IP is answered from 1 ^ 2 = 3, and its
    // OTHER-ADDRESS is corner 1 ^ 3 = 2.
    const int target = corner ^ (changeIp ? kChangeIpBit : 0) ^ (changePort ? kChangePortBit : 0);
    Message response = bindingAnswer(request, source);
    response.newAttribute<attrs::ResponseOrigin>(m_addresses[target]);
    response.newAttribute<attrs::OtherAddress>(m_addresses[corner ^ (kChangeIpBit | kChangePortBit)]);
    // Inserted after the other attributes, since FINGERPRINT must come last and covers what
    // precedes it.
    if (request.hasFingerprint())
        response.insertFingerprint();

    VELA_VERBOSE(this, "Binding from %1 to %2 answered from %3", source, m_addresses[corner], m_addresses[target]);
    if (target == corner)
    {
        connection->sendMessage(std::move(response), nullptr);
        return;
    }
    // The connection would answer from the address the request reached, so a changed origin has to
    // go out through the target corner's own socket. A failed send is only logged, and the client
    // is left without an answer.
    if (!server(target)->sendTo(source, std::move(response)))
        VELA_DEBUG(this, "Cannot answer %1 from %2", source, m_addresses[target]);
}

} // namespace vela::stun
