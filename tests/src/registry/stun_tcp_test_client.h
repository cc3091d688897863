#pragma once

#include <chrono>
#include <deque>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"

namespace vela::hpm::test {

/**
 * A blocking STUN-over-TCP peer for tests: sends serialized messages, reads whole messages with a
 * deadline (poll), and can close its socket.
 */
class StunTcpTestClient
{
public:
    StunTcpTestClient() = default;
    ~StunTcpTestClient();

    StunTcpTestClient(const StunTcpTestClient&) = delete;
    StunTcpTestClient& operator=(const StunTcpTestClient&) = delete;

    bool connect(const SocketAddress& server);
    /** Connects from `localAddress` (port 0: any), e.g. another loopback address. */
    bool connect(const SocketAddress& server, const SocketAddress& localAddress);
    bool send(const vela::stun::Message& message);

    /** The next message, or none when nothing whole arrived within `timeout` or the peer closed. */
    boost::optional<vela::stun::Message> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /** Sends a request and returns the next message whose transaction id matches it. */
    boost::optional<vela::stun::Message> request(
        const vela::stun::Message& message,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /** Messages received while waiting for another one (indications). */
    std::deque<vela::stun::Message>& pending() { return m_pending; }

    void close();

    SocketAddress localAddress() const;

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);
    boost::optional<vela::stun::Message> receiveFromSocket(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1; //< the socket
    QByteArray m_buffer; //< bytes received and not parsed yet
    std::deque<vela::stun::Message> m_pending; //< messages that arrived out of turn
};

} // namespace vela::hpm::test
