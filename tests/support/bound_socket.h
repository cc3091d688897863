#pragma once

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vela::test {

/**
 * A socket of the test on 127.0.0.1, held for the object's life, so that no other program can
 * take its port while the test uses it: a port is never chosen first and bound later.
 *
 * - A TCP socket that does not listen refuses every connection to its port.
 * - `reuseAddress` sets SO_REUSEADDR before the bind: a server that also sets it can still bind
 *   the same TCP port (as long as neither listens), while everyone else is kept off.
 */
class BoundSocket
{
public:
    enum class Listening { no, yes };

    /** `port` 0: a port the system chooses. */
    explicit BoundSocket(
        int type,
        Listening listening = Listening::yes,
        std::uint16_t port = 0,
        bool reuseAddress = false)
    {
        m_descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (reuseAddress)
            ::setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_bound = ::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (m_bound && type == SOCK_STREAM && listening == Listening::yes)
            m_bound = ::listen(m_descriptor, 16) == 0;
        socklen_t length = sizeof(address);
        ::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = m_bound ? ntohs(address.sin_port) : 0;
    }

    ~BoundSocket() { ::close(m_descriptor); }

    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    /** Whether the bind (and listen) succeeded. */
    bool bound() const { return m_bound; }
    std::uint16_t port() const { return m_port; }
    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor = -1;
    bool m_bound = false;
    std::uint16_t m_port = 0;
};

/** How many sockets of this process (of `type`) are bound to `port` on any address. */
inline int socketsOfThisProcessBoundTo(int type, std::uint16_t port)
{
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (const dirent* entry = ::readdir(directory))
    {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(directory))
            continue;
        int socketType = 0;
        socklen_t typeLength = sizeof(socketType);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &socketType, &typeLength) != 0 || socketType != type)
            continue;
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
            continue;
        std::uint16_t boundPort = 0;
        if (storage.ss_family == AF_INET)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
        else if (storage.ss_family == AF_INET6)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
        if (boundPort == port)
            ++count;
    }
    ::closedir(directory);
    return count;
}

} // namespace vela::test
