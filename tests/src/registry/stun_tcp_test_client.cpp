/*
 * Sends serialized STUN messages over one TCP connection and cuts the incoming byte stream back
 * into whole messages. Bytes go from the socket into m_buffer, and receiveFromSocket() takes a
 * message off the front once the size given by its header is covered. request() parks messages
 * with other transaction ids in m_pending, which receive() serves before it looks at the socket.
 * connect() has to succeed before anything is sent, and nothing here locks, so calls must not
 * overlap.
 */
#include "stun_tcp_test_client.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela::hpm::test {

StunTcpTestClient::~StunTcpTestClient()
{
    close();
}

bool StunTcpTestClient::connect(const SocketAddress& server)
{
    return connect(server, SocketAddress());
}

bool StunTcpTestClient::connect(const SocketAddress& server, const SocketAddress& localAddress)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!server.toSockaddr(&address, &length))
        return false;
    m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // A default-constructed address means no bind, which leaves the source address to the kernel.
    // Otherwise the bind has to come before ::connect(), which would fix the source itself.
    if (localAddress != SocketAddress())
    {
        sockaddr_storage local{};
        socklen_t localLength = 0;
        if (!localAddress.toSockaddr(&local, &localLength)
            || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0)
        {
            return false;
        }
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool StunTcpTestClient::send(const vela::stun::Message& message)
{
    const QByteArray bytes = message.serialize();
    int offset = 0;
    while (offset < bytes.size())
    {
        // A stream socket may take only part of the bytes, so the loop goes on from offset.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const auto sent = ::send(m_fd, bytes.constData() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        offset += static_cast<int>(sent);
    }
    return true;
}

bool StunTcpTestClient::readMore(std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // The time left is worked out again on each pass, so an interrupted call does not extend
        // the wait. It is cut to whole milliseconds: 0.9 ms left counts as 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pollFd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pollFd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const auto received = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (received < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed its side, a negative value an error; the caller sees both as
        // it sees a timeout.
        if (received <= 0)
            return false;
        m_buffer.append(chunk, static_cast<int>(received));
        return true;
    }
}

boost::optional<vela::stun::Message> StunTcpTestClient::receive(std::chrono::milliseconds timeout)
{
    if (!m_pending.empty())
    {
        auto message = std::move(m_pending.front());
        m_pending.pop_front();
        return message;
    }
    return receiveFromSocket(std::chrono::steady_clock::now() + timeout);
}

boost::optional<vela::stun::Message> StunTcpTestClient::receiveFromSocket(
    std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        if (m_buffer.size() >= static_cast<int>(vela::stun::kMessageHeaderSize))
        {
            QString errorText;
            const auto size = vela::stun::MessageParser::messageSizeFromHeader(m_buffer.constData(), &errorText);
            if (size == 0)
                return boost::none;
            // TCP keeps no message borders. With a size of 48 and 30 bytes buffered the loop reads
            // more; with 60 buffered it takes 48 and leaves 12 for the next call.
            if (m_buffer.size() >= static_cast<int>(size))
            {
                vela::stun::Message message;
                const bool parsed = vela::stun::MessageParser::parseDatagram(m_buffer.constData(), size, &message);
                // The bytes go even when parsing failed, so the next call starts at the following
                // message.
                m_buffer.remove(0, static_cast<int>(size));
                if (!parsed)
                    return boost::none;
                return message;
            }
        }
        // The buffer is examined before the socket, so a message already buffered is returned even
        // after close() or past the deadline.
        if (m_fd < 0 || !readMore(deadline))
            return boost::none;
    }
}

boost::optional<vela::stun::Message> StunTcpTestClient::request(
    const vela::stun::Message& message, std::chrono::milliseconds timeout)
{
    if (!send(message))
        return boost::none;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Reads past m_pending on purpose: receive() would hand back the messages parked below,
        // and the loop would cycle through them without reading the socket.
        auto received = receiveFromSocket(deadline);
        if (!received)
            return boost::none;
        if (received->header.transactionId == message.header.transactionId)
            return received;
        m_pending.push_back(std::move(*received));
    }
}

void StunTcpTestClient::close()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

SocketAddress StunTcpTestClient::localAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

} // namespace vela::hpm::test
