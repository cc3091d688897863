/*
 * Plays the mediator's counterparts over real sockets: a media server on TCP, direct or through an
 * HTTP upgrade, and a client on UDP. The TCP peer runs a reader thread that sorts incoming
 * messages into answers and indications under one mutex; callers send from their own thread and
 * wait on a shared condition variable. The UDP client has no thread, reads only while a caller
 * waits, and sets aside messages meant for another request. Connect a TCP peer first, then
 * register it, then wait for indications or acknowledge them.
 */
#include "stun_test_peers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message_parser.h"

namespace vela::hpm::test {

namespace {

// Reports the port the kernel picked. A failed lookup, as with a socket of -1, gives a default
// SocketAddress.
SocketAddress localAddressOf(int socket)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

// A stream socket may accept only part of the data: if 60 of 100 bytes go out, the next round
// sends the remaining 40. MSG_NOSIGNAL turns a connection closed by the mediator into a false
// result instead of a SIGPIPE that would kill the test process.
bool sendAll(int socket, const QByteArray& data)
{
    const char* position = data.constData();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0)
    {
        const ssize_t sent = ::send(socket, position, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        position += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

// A message without a result code reads as otherLogicError, so it can never pass for ok.
api::ResultCode resultCodeOf(const vela::stun::Message& message)
{
    const auto* resultCode = message.getAttribute<vela::stun::extension::attrs::ResultCode>();
    return resultCode ? resultCode->get<api::ResultCode>() : api::ResultCode::otherLogicError;
}

//-------------------------------------------------------------------------------------------------
// TcpStunPeer

TcpStunPeer::~TcpStunPeer()
{
    // Needed even on a failed test: destroying a std::thread that is still joinable terminates the
    // process.
    close();
}

bool TcpStunPeer::connect(const SocketAddress& mediator)
{
    if (!connectSocket(mediator))
        return false;
    // Started only once the socket is connected, because the reader uses m_socket without taking
    // the lock.
    m_reader = std::thread([this]() { readLoop(); });
    return true;
}

bool TcpStunPeer::connectThroughHttpTunnel(const SocketAddress& httpEndpoint, const QByteArray& path)
{
    if (!connectSocket(httpEndpoint))
        return false;
    const QByteArray upgrade = "GET " + path + " HTTP/1.1\r\nHost: " + httpEndpoint.toString().toUtf8()
        + "\r\nConnection: Upgrade\r\nUpgrade: STUN/rfc5389\r\nContent-Length: 0\r\n\r\n";
    if (!sendAll(m_socket, upgrade))
        return false;

    QByteArray received;
    char buffer[1024];
    // Reads until the head is complete. One read may go past it: if 150 bytes arrive and the head
    // ends at 120, the other 30 already belong to the STUN stream.
    while (!received.contains("\r\n\r\n"))
    {
        const ssize_t count = ::recv(m_socket, buffer, sizeof(buffer), 0);
        if (count <= 0)
            return false;
        received.append(buffer, static_cast<int>(count));
    }
    const int headEnd = received.indexOf("\r\n\r\n") + 4;
    if (!received.startsWith("HTTP/1.1 101"))
        return false;
    // Set before the thread starts, which takes these bytes as its first input. Dropping them
    // would lose the beginning of a message.
    m_firstBytes = received.mid(headEnd);
    m_reader = std::thread([this]() { readLoop(); });
    return true;
}

bool TcpStunPeer::connectSocket(const SocketAddress& endpoint)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!endpoint.toSockaddr(&storage, &length))
        return false;
    m_socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return false;
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    {
        ::close(m_socket);
        // The value -1 means not connected; request() and close() test for it.
        m_socket = -1;
        return false;
    }
    // Sends small messages at once instead of letting the kernel hold them back to join them with
    // later ones.
    const int noDelay = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return true;
}

void TcpStunPeer::close()
{
    // The order matters. The shutdown wakes a reader blocked in recv(), the join waits for it to
    // leave, and only then is the descriptor closed, so the reader never uses a number the system
    // may have given to another socket. A second call finds nothing to do.
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
    if (m_reader.joinable())
        m_reader.join();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

boost::optional<vela::stun::Message> TcpStunPeer::request(
    const vela::stun::Message& request, std::chrono::milliseconds timeout)
{
    if (m_socket < 0 || !sendAll(m_socket, request.serialize()))
        return boost::none;

    const QByteArray& transactionId = request.header.transactionId;
    std::unique_lock<std::mutex> lock(m_mutex);
    boost::optional<vela::stun::Message> answer;
    // An answer that arrives before this wait is not lost: the reader has queued it and the
    // condition is checked first. Answers to other requests stay in the queue. A closed connection
    // ends the wait early, but only after the queue has been searched, so an answer received just
    // before closing is still returned.
    m_received.wait_for(lock, timeout,
        [&]()
        {
            for (auto it = m_answers.begin(); it != m_answers.end(); ++it)
            {
                if (it->header.transactionId == transactionId)
                {
                    answer = std::move(*it);
                    m_answers.erase(it);
                    return true;
                }
            }
            return m_closed;
        });
    return answer;
}

boost::optional<vela::stun::Message> TcpStunPeer::waitIndication(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Indications queued before the connection closed are still handed out, oldest first. The
    // second check covers waking up for the close with nothing queued.
    if (!m_received.wait_for(lock, timeout, [&]() { return !m_indications.empty() || m_closed; })
        || m_indications.empty())
    {
        return boost::none;
    }
    vela::stun::Message indication = std::move(m_indications.front());
    m_indications.pop_front();
    return indication;
}

bool TcpStunPeer::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

// Relies on the ids saved by registerAndListen() for the signature. The timeout covers only the
// wait for the indication; the ack has its own 5 seconds. True means that some answer came,
// whatever its result code.
bool TcpStunPeer::acknowledgeNextIndication(std::chrono::milliseconds timeout)
{
    const auto indication = waitIndication(timeout);
    api::ConnectionRequestedEvent event;
    if (!indication || !event.parse(*indication))
        return false;
    api::ConnectionAckRequest ack;
    ack.connectSessionId = event.connectSessionId;
    ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
    ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
    vela::stun::Message message = ack.toMessage();
    sign(&message, m_systemId, m_serverId);
    return request(message, std::chrono::seconds(5)).has_value();
}

void TcpStunPeer::sign(vela::stun::Message* message, const QByteArray& systemId, const QByteArray& serverId) const
{
    // Without a key the message stays as it is, with neither ids nor integrity added.
    if (m_signingKey.isEmpty())
        return;
    // Looked up by type number and added only if absent, because the bind request already carries
    // both ids while an ack does not. The integrity goes in last so that it covers them.
    if (!message->getAttribute<vela::stun::attrs::Unknown>(vela::stun::extension::attrs::SystemId::kType))
        message->newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
    if (!message->getAttribute<vela::stun::attrs::Unknown>(vela::stun::extension::attrs::ServerId::kType))
        message->newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    message->insertIntegrity(systemId, m_signingKey);
}

std::size_t TcpStunPeer::pendingIndications() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_indications.size();
}

bool TcpStunPeer::registerAndListen(
    const QByteArray& systemId,
    const QByteArray& serverId,
    const std::vector<SocketAddress>& endpoints,
    bool listen)
{
    vela::stun::Message bind(vela::stun::Header(
        vela::stun::MessageClass::request, api::toInt(api::MethodType::bind)));
    bind.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
    bind.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    bind.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(endpoints);
    // Saved for acknowledgeNextIndication(), which gets no ids of its own.
    m_systemId = systemId;
    m_serverId = serverId;
    sign(&bind, systemId, serverId);
    const auto bindAnswer = request(bind);
    if (!bindAnswer || resultCodeOf(*bindAnswer) != api::ResultCode::ok)
        return false;
    // Leaves a server that is registered but not listening.
    if (!listen)
        return true;

    vela::stun::Message listenRequest = api::ListenRequest(systemId, serverId).toMessage();
    sign(&listenRequest, systemId, serverId);
    const auto listenAnswer = request(listenRequest);
    return listenAnswer && resultCodeOf(*listenAnswer) == api::ResultCode::ok;
}

SocketAddress TcpStunPeer::localAddress() const
{
    return localAddressOf(m_socket);
}

void TcpStunPeer::readLoop()
{
    vela::stun::MessageParser parser;
    vela::stun::Message message;
    parser.setMessage(&message);
    // Bytes left over from the HTTP upgrade come before anything read from the socket; on a direct
    // connection there are normally none.
    QByteArray pending = m_firstBytes;
    char buffer[4096];
    for (;;)
    {
        if (pending.isEmpty())
        {
            const ssize_t received = ::recv(m_socket, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0)
                break;
            pending.append(buffer, static_cast<int>(received));
        }
        // One read may hold several messages or part of one. With one and a half messages, the
        // first round delivers the whole one and the second feeds the rest to the parser, which
        // continues with the next read.
        while (!pending.isEmpty())
        {
            std::size_t consumed = 0;
            const auto state = parser.parse(pending, &consumed);
            pending.remove(0, static_cast<int>(consumed));
            if (state == vela::utils::ParserState::done)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (message.header.messageClass == vela::stun::MessageClass::indication)
                        m_indications.push_back(std::move(message));
                    else
                        m_answers.push_back(std::move(message));
                    // Wakes every waiter, since request() and waitIndication() share the condition
                    // variable and only one of them may want this message.
                    m_received.notify_all();
                }
                // The old message has been moved away, so the parser gets a fresh one to fill.
                message = vela::stun::Message();
                parser.setMessage(&message);
                continue;
            }
            if (state == vela::utils::ParserState::failed)
                parser.reset();
            // Without progress the same bytes would be parsed forever.
            if (consumed == 0)
                break;
        }
        pending.clear(); //< what the parser did not take cannot be read
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set on both a normal end and a read error, so that callers still waiting return at once and
    // not at their timeout.
    m_closed = true;
    m_received.notify_all();
}

//-------------------------------------------------------------------------------------------------
// UdpStunClient

UdpStunClient::UdpStunClient():
    m_buffer(static_cast<int>(vela::stun::kMaxMessageSize), Qt::Uninitialized)
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one, so several clients can run side by
    // side.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket >= 0
        && ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(m_socket);
        m_socket = -1;
    }
}

UdpStunClient::~UdpStunClient()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

SocketAddress UdpStunClient::localAddress() const
{
    return localAddressOf(m_socket);
}

bool UdpStunClient::send(const SocketAddress& to, const vela::stun::Message& message)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!to.toSockaddr(&storage, &length))
        return false;
    const QByteArray data = message.serialize();
    // Counts as sent only if the whole datagram was accepted; a socket of -1 fails here too.
    return ::sendto(m_socket, data.constData(), static_cast<std::size_t>(data.size()), 0,
        reinterpret_cast<const sockaddr*>(&storage), length) == data.size();
}

boost::optional<vela::stun::Message> UdpStunClient::receive(
    const QByteArray& transactionId, std::chrono::milliseconds timeout)
{
    // Looks first at messages an earlier call set aside. An empty transaction id accepts any
    // message.
    for (auto it = m_early.begin(); it != m_early.end(); ++it)
    {
        if (transactionId.isEmpty() || it->header.transactionId == transactionId)
        {
            vela::stun::Message message = std::move(*it);
            m_early.erase(it);
            return message;
        }
    }

    // Fixed once, so unrelated or unreadable datagrams do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return boost::none;
        pollfd descriptor{m_socket, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return boost::none;
        const ssize_t received = ::recv(m_socket, m_buffer.data(), static_cast<std::size_t>(m_buffer.size()), 0);
        if (received <= 0)
            continue;
        vela::stun::Message message;
        // A datagram that does not parse is dropped and the wait goes on.
        if (!vela::stun::MessageParser::parseDatagram(
                m_buffer.constData(), static_cast<std::size_t>(received), &message))
        {
            continue;
        }
        if (transactionId.isEmpty() || message.header.transactionId == transactionId)
            return message;
        // Kept for a later call: if A arrives while B is awaited, receive(A) then returns it
        // without reading the socket.
        m_early.push_back(std::move(message));
    }
}

boost::optional<vela::stun::Message> UdpStunClient::requestWithRetransmits(
    const SocketAddress& to,
    const vela::stun::Message& message,
    std::chrono::milliseconds retransmitInterval,
    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Resends the same message under the same transaction id, so an answer to any copy matches.
    // The last wait is not shortened: with an interval of 100 ms and a timeout of 250 ms, copies
    // go out at about 0, 100 and 200 ms and the call gives up near 300.
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (!send(to, message))
            return boost::none;
        if (auto answer = receive(message.header.transactionId, retransmitInterval))
            return answer;
    }
    return boost::none;
}

boost::optional<vela::stun::Message> UdpStunClient::request(
    const SocketAddress& to,
    const vela::stun::Message& message,
    std::chrono::milliseconds timeout)
{
    // Sent once only, so a lost datagram shows up as an empty result after the timeout.
    if (!send(to, message))
        return boost::none;
    return receive(message.header.transactionId, timeout);
}

} // namespace vela::hpm::test
