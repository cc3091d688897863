/*
 * Gives the server tests the client's side of STUN over a stream and over UDP. On a stream a
 * message has to be cut out by the length in its header, while a datagram is taken as one message;
 * both ways end in MessageParser::parseDatagram. Failures come back as none or false, so the
 * calling test decides what they mean.
 */
#include "stun_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/stun/message_parser.h"

namespace vela::stun::test {

Message bindingRequest()
{
    return Message(Header(MessageClass::request, kBindingMethod));
}

// Reads the fixed-size header, takes the whole size from it and then reads just the rest, so the
// bytes of a following message stay in the stream. Malformed messages give none as well.
boost::optional<Message> readMessage(network::server::test::TestClient* client)
{
    const QByteArray header = client->read(static_cast<int>(kMessageHeaderSize));
    if (header.size() != static_cast<int>(kMessageHeaderSize))
        return boost::none;
    QString errorText;
    const std::size_t size = MessageParser::messageSizeFromHeader(header.constData(), &errorText);
    // Size 0 means that the header cannot be used. This has to be checked before the subtraction
    // below, which is unsigned and would wrap round.
    if (size == 0)
        return boost::none;
    const QByteArray rest = client->read(static_cast<int>(size - kMessageHeaderSize));
    Message message;
    if (!MessageParser::parseDatagram(header + rest, &message))
        return boost::none;
    return message;
}

UdpTestClient::UdpTestClient(std::chrono::milliseconds receiveTimeout):
    UdpTestClient(SocketAddress::anyPrivateAddress, receiveTimeout)
{
}

UdpTestClient::UdpTestClient(const SocketAddress& local, std::chrono::milliseconds receiveTimeout)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    local.toSockaddr(&storage, &length);
    // The family comes from `local`, so one constructor serves IPv4 and IPv6.
    m_fd = ::socket(storage.ss_family, SOCK_DGRAM, 0);
    timeval timeout{};
    // Split because tv_usec has to stay below one million: 300 ms becomes 0 s and 300000 us, 20 s
    // becomes 20 s and 0 us. A time-out of zero would mean waiting without limit.
    timeout.tv_sec = receiveTimeout.count() / 1000;
    timeout.tv_usec = (receiveTimeout.count() % 1000) * 1000;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length);
}

UdpTestClient::~UdpTestClient()
{
    ::close(m_fd);
}

// True means that the system took the whole datagram, not that it arrived. An address without a
// socket form gives false.
bool UdpTestClient::sendTo(const Message& message, const SocketAddress& destination)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!destination.toSockaddr(&storage, &length))
        return false;
    const QByteArray data = message.serialize();
    return ::sendto(m_fd, data.constData(), data.size(), 0,
        reinterpret_cast<sockaddr*>(&storage), length) == data.size();
}

boost::optional<Message> UdpTestClient::receive(SocketAddress* from)
{
    // Larger than a UDP payload can be, so no datagram is cut short.
    char buffer[65536];
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0,
        reinterpret_cast<sockaddr*>(&storage), &length);
    // Covers the time-out, errors and an empty datagram alike. `from` is left untouched then, but
    // it is set for a datagram that fails to parse.
    if (n <= 0)
        return boost::none;
    if (from)
        *from = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    Message message;
    if (!MessageParser::parseDatagram(buffer, static_cast<std::size_t>(n), &message))
        return boost::none;
    return message;
}

// Asks the system, because a socket bound to port 0 gets its real port only from bind.
SocketAddress UdpTestClient::localAddress() const
{
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

} // namespace vela::stun::test
