#pragma once

#include <array>
#include <memory>
#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/udp_server.h"

namespace vela::stun {

/**
 * NAT behaviour discovery (RFC 5780) next to a UDP STUN server. With a second IP address and a
 * second port the server answers Binding requests from four UDP addresses, its "corners":
 *
 *   corner 0: primary address, primary port   (the STUN server's own socket, not owned here)
 *   corner 1: primary address, alternate port
 *   corner 2: alternate address, primary port
 *   corner 3: alternate address, alternate port
 *
 * A Binding answer given over UDP on a corner carries XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN (the
 * corner it is sent from) and OTHER-ADDRESS (the opposite corner, both address and port changed).
 * CHANGE-REQUEST is honoured: the answer goes from the corner with the address and/or port
 * changed as asked. A Binding request that cannot be served that way (over TCP or a tunnel, or on
 * another endpoint of the STUN server) gets the plain RFC 5389 answer, or error 400 when it asks
 * for a change. Without this object CHANGE-REQUEST is an unknown attribute (420).
 *
 * The other corners answer Binding only; any other method gets the dispatcher's 400.
 */
class NatBehaviourDiscovery
{
public:
    static constexpr char kChangeNotPossibleReason[] =
        "CHANGE-REQUEST is only served over UDP on the primary address";
    /** Port pairs tried when the system chooses the alternate port. */
    static constexpr int kPortAttempts = 64;

    /** `primaryServer` is bound already and outlives the receiving on this object. */
    NatBehaviourDiscovery(MessageDispatcher* primaryDispatcher, UdpServer* primaryServer);
    ~NatBehaviourDiscovery();

    NatBehaviourDiscovery(const NatBehaviourDiscovery&) = delete;
    NatBehaviourDiscovery& operator=(const NatBehaviourDiscovery&) = delete;

    /**
     * Binds corners 1 to 3. `alternate` holds the second IP address and the alternate port (0: a
     * port the system chooses that is free on both addresses). Both addresses must be distinct
     * IPv4 addresses, neither 0.0.0.0, and the ports distinct. False, with nothing bound and the
     * reason logged, on failure.
     */
    bool bind(const SocketAddress& alternate);

    /** Registers the Binding processor in the primary dispatcher and starts the other corners. */
    bool listen();

    /** When it returns, corners 1 to 3 read no more requests. */
    void stopReceivingMessagesSync();

    /** The address of a corner (0 to 3); empty before bind(). */
    SocketAddress cornerAddress(int corner) const { return m_addresses.at(corner); }

private:
    static constexpr int kCornerCount = 4;
    static constexpr int kChangePortBit = 1;
    static constexpr int kChangeIpBit = 2;

    /** noError, or why a corner could not be bound. */
    SystemError::ErrorCode bindCorners(const SocketAddress& alternate);
    void releaseCorners();
    void processBinding(int corner, const std::shared_ptr<AbstractServerConnection>& connection,
        const Message& request);
    bool receivedOnPrimary(const AbstractServerConnection& connection) const;
    UdpServer* server(int corner) const;

    MessageDispatcher* const m_primaryDispatcher; //< not owned; the STUN server's
    UdpServer* const m_primaryServer; //< corner 0; not owned
    /** Dispatchers of corners 1 to 3 (index 0 unused): Binding only. */
    std::array<std::unique_ptr<MessageDispatcher>, kCornerCount> m_dispatchers;
    /** Sockets of corners 1 to 3 (index 0 unused). */
    std::array<std::unique_ptr<UdpServer>, kCornerCount> m_servers;
    std::array<SocketAddress, kCornerCount> m_addresses; //< of every corner, set by bind()
};

} // namespace vela::stun
