/*
 * Receives service notifications as datagrams on a bound unix socket. The constructor either ends
 * with a bound descriptor or leaves it at -1, and the reading and cleanup code relies on that
 * value. Waiting for a text is a loop over single receives that share one deadline.
 */
#include "notify_socket.h"

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vela::test {

NotifySocket::NotifySocket(std::string path):
    m_path(std::move(path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with a 108-byte sun_path, 107 characters are accepted and
    // 108 are refused.
    if (m_path.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(m_fd);
        // Resetting to -1 also keeps the destructor from unlinking a path this object did not
        // bind.
        m_fd = -1;
    }
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout)
{
    if (m_fd < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Zero is let through, so a receive with no time left still polls once and picks up a
        // datagram that is already queued.
        if (left.count() < 0)
            return std::nullopt;
        pollfd pollFd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pollFd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        // One recv takes exactly one datagram, so messages are never joined; an empty datagram
        // gives an empty string, not nullopt.
        const ssize_t size = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (size < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(size));
    }
}

std::optional<std::string> NotifySocket::waitFor(
    const std::string& text, std::chrono::milliseconds timeout, std::string* skipped)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative remainder is raised to zero so that messages already queued are still
        // examined after the deadline.
        auto message = receive(std::max(left, std::chrono::milliseconds(0)));
        if (!message)
            return std::nullopt;
        if (message->find(text) != std::string::npos)
            return message;
        if (skipped)
            skipped->append(*message).append("\n--\n");
    }
}

} // namespace vela::test
