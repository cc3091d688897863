#pragma once

#include <chrono>

#include <boost/optional.hpp>

#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"
#include "tests/network/connection_server/test_client.h"

namespace vela::stun::test {

/** A Binding request with a new transaction id. */
Message bindingRequest();

/** Reads one whole STUN message from a stream; none when the stream ends first. */
boost::optional<Message> readMessage(network::server::test::TestClient* client);

/** Blocking UDP client; waits are bounded by the receive time-out given. */
class UdpTestClient
{
public:
    explicit UdpTestClient(std::chrono::milliseconds receiveTimeout = std::chrono::seconds(20));
    /** Bound to `local` (port 0 for any) instead of 127.0.0.1:0. */
    UdpTestClient(const SocketAddress& local, std::chrono::milliseconds receiveTimeout);
    ~UdpTestClient();
    UdpTestClient(const UdpTestClient&) = delete;
    UdpTestClient& operator=(const UdpTestClient&) = delete;

    bool sendTo(const Message& message, const SocketAddress& destination);
    /** The next datagram as a message, with its sender; none on time-out. */
    boost::optional<Message> receive(SocketAddress* from = nullptr);
    SocketAddress localAddress() const;

private:
    int m_fd = -1; //< the socket, bound to 127.0.0.1:0 unless the constructor said otherwise
};

} // namespace vela::stun::test
