#pragma once

// Reads the options the process's own sockets carry: the descriptors of this process bound to a
// port, and the backlog of a listening TCP socket as the kernel reports it (ss, iproute2).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vela::test {

/** Port of a socket address (IPv4 or IPv6), 0 for others. */
inline std::uint16_t portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

/**
 * Descriptors of this process that are sockets of `type` (SOCK_STREAM, SOCK_DGRAM) bound to local
 * port `port`; with `peerPort`, only those connected to that remote port.
 */
inline std::vector<int> socketsOfThisProcess(int type, std::uint16_t port, std::uint16_t peerPort = 0)
{
    std::vector<int> result;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return result;
    const int directoryFd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == directoryFd)
            continue;
        struct stat status{};
        if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        int socketType = 0;
        socklen_t length = sizeof(socketType);
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &socketType, &length) != 0
            || socketType != type)
        {
            continue;
        }
        sockaddr_storage local{};
        length = sizeof(local);
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0
            || portOf(local) != port)
        {
            continue;
        }
        if (peerPort != 0)
        {
            sockaddr_storage peer{};
            length = sizeof(peer);
            if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0
                || portOf(peer) != peerPort)
            {
                continue;
            }
        }
        result.push_back(static_cast<int>(fd));
    }
    ::closedir(directory);
    return result;
}

/** An integer socket option of `fd`, -1 when it cannot be read. */
inline int socketOption(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

/** Instructions of the classic filter attached to `fd` (SO_ATTACH_FILTER): 0 without one, -1 on error. */
inline int socketFilterLength(int fd)
{
    socklen_t length = 0; //< asks for the count only
    return ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &length) == 0 ? static_cast<int>(length) : -1;
}

/** Backlog of the TCP socket listening on `port` (the Send-Q column of ss -lt), -1 if none. */
inline long listenBacklogOf(std::uint16_t port)
{
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char state[32] = {};
    long received = 0;
    long backlog = -1;
    if (std::fscanf(pipe, "%31s %ld %ld", state, &received, &backlog) != 3)
        backlog = -1;
    ::pclose(pipe);
    return backlog;
}

/** An integer from a /proc file (a kernel setting), -1 when unreadable. */
inline long kernelSetting(const char* path)
{
    FILE* file = std::fopen(path, "r");
    if (!file)
        return -1;
    long value = -1;
    if (std::fscanf(file, "%ld", &value) != 1)
        value = -1;
    std::fclose(file);
    return value;
}

} // namespace vela::test
