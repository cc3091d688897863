#include "tools/mediator_request/stun_tcp_client.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/utils/system_error.h"

namespace vela::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Fractions are cut off:
// 0.6 ms left gives 0, a check without waiting.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : (int) left.count();
}

} // namespace

StunTcpClient::~StunTcpClient()
{
    close();
}

// Tries the resolved addresses in order until one accepts. They share one deadline, which also
// counts the time spent resolving: if the first address uses it up, a later one gets only an
// immediate check.
bool StunTcpClient::connect(const SocketAddress& server, std::chrono::milliseconds timeout)
{
    close();
    const auto deadline = Clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string host = server.address().toString().toStdString();
    const std::string port = std::to_string(server.port());
    const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0)
    {
        m_errorText = QStringLiteral("cannot resolve %1: %2").arg(
            QString::fromStdString(host), QString::fromUtf8(::gai_strerror(resolved)));
        return false;
    }

    // Stays as the reason only if no socket could be created for any address; a failed connection
    // attempt below overwrites it.
    m_errorText = QStringLiteral("no address of %1").arg(server.toString());
    for (addrinfo* address = addresses; address; address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0)
            continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Stored before the outcome is known, because waitFor() polls m_fd and close() releases it
        // on failure.
        m_fd = fd;
        int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS)
        {
            if (waitFor(POLLOUT, deadline))
            {
                // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for
                // connected, otherwise the error code, such as ECONNREFUSED.
                socklen_t length = sizeof(error);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
            else
            {
                error = SystemError::timedOut;
            }
        }
        if (error == 0)
        {
            ::freeaddrinfo(addresses);
            return true;
        }
        m_errorText = QStringLiteral("cannot connect to %1: %2").arg(
            server.toString(), SystemError::toString(error));
        close();
    }
    ::freeaddrinfo(addresses);
    return false;
}

// One deadline covers sending and all receiving, so a stream of unrelated messages cannot prolong
// the wait. A late answer to an earlier request is skipped too, as its transaction id differs.
boost::optional<vela::stun::Message> StunTcpClient::request(
    const vela::stun::Message& request, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    if (m_fd < 0)
    {
        m_errorText = QStringLiteral("not connected");
        return boost::none;
    }
    if (!sendAll(request.serialize(), deadline))
        return boost::none;

    for (;;)
    {
        auto message = receive(deadline);
        if (!message)
            return boost::none;
        if (message->header.transactionId == request.header.transactionId)
            return message;
    }
}

SocketAddress StunTcpClient::localAddress() const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

// Can be called repeatedly. The error text is kept, since connect() sets it just before closing a
// failed attempt.
void StunTcpClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    m_parser.reset();
}

// send() may take only part of the data: with 100 bytes and a first result of 60, the next call
// starts at offset 60. MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE
// that would end the process.
bool StunTcpClient::sendAll(const QByteArray& data, Clock::time_point deadline)
{
    int sent = 0;
    while (sent < data.size())
    {
        const ssize_t result = ::send(m_fd, data.constData() + sent, (size_t) (data.size() - sent), MSG_NOSIGNAL);
        if (result > 0)
        {
            sent += (int) result;
            continue;
        }
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, deadline))
            continue;
        m_errorText = result < 0
            ? QStringLiteral("cannot send: %1").arg(SystemError::toString(errno))
            : QStringLiteral("cannot send: timed out");
        return false;
    }
    return true;
}

// TCP keeps no message boundaries, so a chunk may hold part of a message or several. If 90 bytes
// arrive and the first message takes 60, the other 30 stay in m_buffer for the next call.
boost::optional<vela::stun::Message> StunTcpClient::receive(Clock::time_point deadline)
{
    vela::stun::Message message;
    m_parser.setMessage(&message);
    for (;;)
    {
        // Whatever is buffered is parsed first: one message per call.
        while (!m_buffer.isEmpty())
        {
            std::size_t consumed = 0;
            const auto state = m_parser.parse(m_buffer, &consumed);
            m_buffer.remove(0, (int) consumed);
            if (state == vela::utils::ParserState::done)
                return message;
            if (state == vela::utils::ParserState::failed)
            {
                m_errorText = QStringLiteral("bad STUN data from the mediator: %1").arg(m_parser.errorText());
                return boost::none;
            }
            // The parser needs more bytes than are buffered; without this exit the inner loop
            // would spin on the same data.
            if (consumed == 0)
                break;
        }

        if (!waitFor(POLLIN, deadline))
        {
            m_errorText = QStringLiteral("no response in time");
            return boost::none;
        }
        char chunk[4096];
        const ssize_t received = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (received == 0)
        {
            m_errorText = QStringLiteral("the mediator closed the connection");
            return boost::none;
        }
        if (received < 0)
        {
            // Nothing was read, though poll() reported the socket ready or a signal interrupted
            // the call; wait again under the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            m_errorText = QStringLiteral("cannot receive: %1").arg(SystemError::toString(errno));
            return boost::none;
        }
        m_buffer.append(chunk, (int) received);
    }
}

// True means the socket needs attention, not that it is healthy: poll() also reports errors and
// hang-ups, which the caller's next socket call reveals. After an interrupting signal the
// remaining time is computed afresh, so signals do not extend the wait.
bool StunTcpClient::waitFor(short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd descriptor{m_fd, events, 0};
        const int result = ::poll(&descriptor, 1, remainingMs(deadline));
        if (result > 0)
            return true;
        if (result == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

} // namespace vela::tools
