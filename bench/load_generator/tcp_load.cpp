#include "tcp_load.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "request_slots.h"

namespace vela::bench {

namespace {

/** Connections per source address in hold mode, well below the ephemeral port range. */
constexpr std::size_t kConnectionsPerSourceAddress = 20000;

// One client connection; fd is -1 when it never connected or was closed. epoll keeps a pointer to
// this object, so it must not move while registered.
struct Connection
{
    int fd = -1;
    QByteArray in; //< received bytes not yet framed
    QByteArray out; //< requests not yet written
    bool wantsWrite = false; //< EPOLLOUT is armed
};

// Connects in blocking mode and returns the descriptor, which the caller must close, or -1 on
// failure with nothing left open. A null `source` lets the kernel pick the local address.
int connectTo(const SocketAddress& target, const SocketAddress* source)
{
    sockaddr_storage address;
    socklen_t length = 0;
    target.toSockaddr(&address, &length);
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (source)
    {
        const int one = 1;
        // The port is chosen at connect() for the whole 4-tuple, not at bind().
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_storage local;
        socklen_t localLength = 0;
        source->toSockaddr(&local, &localLength);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0)
        {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        ::close(fd);
        return -1;
    }
    // Sends small requests at once; otherwise Nagle's algorithm could hold them back and add to
    // the measured latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Raises the soft descriptor limit to the hard one. A failure is not reported here; it shows later
// when a socket cannot be opened.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Writes as much pending output as the socket takes and keeps the rest for the next EPOLLOUT.
void flush(int epoll, Connection* connection)
{
    while (!connection->out.isEmpty())
    {
        const ssize_t n = ::send(connection->fd, connection->out.constData(),
            connection->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket buffer and a real error both end the loop. runThread() finds out about a
        // broken connection when it reads.
        if (n <= 0)
            break;
        connection->out.remove(0, static_cast<int>(n));
    }
    const bool wantsWrite = !connection->out.isEmpty();
    // EPOLLOUT is armed only while output is left. A writable socket would otherwise wake every
    // epoll_wait() at once and keep the thread spinning.
    if (wantsWrite != connection->wantsWrite)
    {
        epoll_event event{};
        event.events = wantsWrite ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        event.data.ptr = connection;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection->fd, &event);
        connection->wantsWrite = wantsWrite;
    }
}

LoadStats runThread(const LoadOptions& options, std::size_t threadIndex, std::size_t connectionCount,
    std::size_t window, std::size_t quota, RequestSlots::Clock::time_point deadline)
{
    LoadStats stats;
    stats.latenciesUs.reserve(std::min<std::size_t>(quota, 10'000'000));
    const int epoll = ::epoll_create1(0);
    std::vector<Connection> connections(connectionCount);
    for (auto& connection: connections)
    {
        connection.fd = connectTo(options.target, nullptr);
        if (connection.fd < 0)
        {
            std::perror("tcp connect");
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
    }

    RequestSlots slots(window, static_cast<std::uint32_t>(0x7a000000u | threadIndex));
    QByteArray request = options.request;
    epoll_event events[256];
    char buffer[64 * 1024];
    auto lastExpiry = RequestSlots::Clock::now();
    std::size_t next = 0;

    for (;;)
    {
        auto now = RequestSlots::Clock::now();
        if (now >= deadline)
            break;
        while (slots.hasFree() && stats.sent < quota)
        {
            const std::uint32_t slot = slots.take(&request, now);
            Connection& connection =
                connections[(options.fixedSpread ? slot : next++) % connections.size()];
            if (connection.fd < 0)
                continue;
            connection.out.append(request);
            ++stats.sent;
            flush(epoll, &connection);
        }
        if (stats.sent >= quota && slots.busyCount() == 0)
            break;

        const int ready = ::epoll_wait(epoll, events, 256, 5);
        now = RequestSlots::Clock::now();
        for (int e = 0; e < ready; ++e)
        {
            auto* connection = static_cast<Connection*>(events[e].data.ptr);
            if (events[e].events & EPOLLOUT)
                flush(epoll, connection);
            if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            const ssize_t n = ::recv(connection->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
            {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
                    ::close(connection->fd);
                    connection->fd = -1;
                }
                continue;
            }
            connection->in.append(buffer, static_cast<int>(n));
            int offset = 0;
            while (connection->in.size() - offset >= 20)
            {
                const auto* data = reinterpret_cast<const unsigned char*>(connection->in.constData() + offset);
                const int size = 20 + ((data[2] << 8) | data[3]);
                if (connection->in.size() - offset < size)
                    break;
                slots.answer(connection->in.constData() + offset, static_cast<std::size_t>(size), now, &stats);
                offset += size;
            }
            connection->in.remove(0, offset);
        }
        if (now - lastExpiry >= std::chrono::milliseconds(10))
        {
            slots.expire(now, options.timeout, &stats);
            lastExpiry = now;
        }
    }
    slots.expireAll(&stats);
    for (auto& connection: connections)
    {
        if (connection.fd >= 0)
            ::close(connection.fd);
    }
    ::close(epoll);
    return stats;
}

// Reads the VmRSS line of /proc/PID/status, where "VmRSS:    5120 kB" gives 5120: stol skips the
// blanks and stops at the unit. Returns -1 when the process or the line does not exist.
long residentKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

LoadStats runTcpLoad(const LoadOptions& options)
{
    raiseDescriptorLimit();
    // One deadline for all threads, fixed before they connect, so connecting uses up part of the
    // duration.
    const auto deadline = RequestSlots::Clock::now() + options.duration;
    return LoadStats::runOnThreads(options.threads,
        [&](std::size_t t)
        {
            return runThread(options, t,
                LoadStats::share(options.connections, options.threads, t),
                LoadStats::share(options.window, options.threads, t),
                LoadStats::share(options.count, options.threads, t), deadline);
        });
}


/**
 * Connection number `index` to the target, from 127.0.0.x with x growing every
 * kConnectionsPerSourceAddress connections (one source address has only so many ports).
 */
static int connectFromSpreadSource(const LoadOptions& options, std::size_t index)
{
    // Connection 45000 gives 45000 / 20000 = 2, so it comes from 127.0.0.3. The sum is done in
    // host byte order and converted afterwards.
    const std::uint32_t sourceHost = 0x7f000001u + static_cast<std::uint32_t>(index / kConnectionsPerSourceAddress);
    in_addr sourceIp{};
    sourceIp.s_addr = htonl(sourceHost);
    const SocketAddress source(HostAddress(sourceIp), 0);
    return connectTo(options.target, &source);
}

// Opens the connections one after another and stops at the first failure, but still reports and
// holds those already open. Returns 0 only when all of them were opened.
int runHoldConnections(const LoadOptions& options)
{
    raiseDescriptorLimit();
    // The source addresses are 127.0.0.x, and an IPv4 socket address cannot be bound for a
    // connection to an IPv6 target.
    if (!options.target.address().isIpV4())
    {
        std::fprintf(stderr, "hold mode needs an IPv4 loopback target\n");
        return 2;
    }
    const long before = options.serverPid ? residentKb(options.serverPid) : -1;
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> fds;
    fds.reserve(options.connections);
    QByteArray request = bindingRequest();
    char answer[512];
    for (std::size_t i = 0; i < options.connections; ++i)
    {
        const int fd = connectFromSpreadSource(options, i);
        if (fd < 0)
        {
            std::fprintf(stderr, "hold: connection %zu failed: %s\n", i, std::strerror(errno));
            break;
        }
        // One Binding request per connection proves the server is serving it. Idle connections
        // send none: the answer on the last one shows that all before it were accepted (the
        // server accepts in order).
        if (options.idle && i + 1 < options.connections)
        {
            fds.push_back(fd);
            continue;
        }
        request[8] = static_cast<char>(i & 0xff);
        ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
        // Blocks until the server answers, so the next connection is opened only after this one is
        // being served. Fewer than 20 bytes cannot hold a STUN header.
        if (::recv(fd, answer, sizeof(answer), 0) < 20)
        {
            std::fprintf(stderr, "hold: connection %zu got no answer\n", i);
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long after = options.serverPid ? residentKb(options.serverPid) : -1;
    if (options.serverPid)
    {
        // Growth in KB turned into bytes per connection: from 20000 to 60000 KB with 10000
        // connections is 4096 B each, printed as 39.1 MB per 10000.
        const double perConnection = fds.empty() ? 0.0
            : 1024.0 * static_cast<double>(after - before) / static_cast<double>(fds.size());
        std::printf("hold: connections=%zu%s open_time=%.2fs server_rss_before=%ldKB server_rss_after=%ldKB "
            "per_connection=%.0fB per_10000=%.1fMB\n",
            fds.size(), options.idle ? " (idle)" : "", seconds, before, after, perConnection, perConnection * 10000 / (1024.0 * 1024.0));
    }
    else
    {
        std::printf("hold: connections=%zu open_time=%.2fs\n", fds.size(), seconds);
    }
    // Flushed before the sleep, so a reader of the output has the figures while the connections
    // are still open.
    std::fflush(stdout);

    // Keep them for the duration, then close.
    std::this_thread::sleep_for(options.duration);
    for (int fd: fds)
        ::close(fd);
    return fds.size() == options.connections ? 0 : 1;
}

// Keeps every connection's send buffer full without reading answers, and tracks how the server's
// memory grows. Returns 0 only if all connections opened and poll reported none of them as closed
// or failed.
int runFloodConnections(const LoadOptions& options)
{
    raiseDescriptorLimit();
    if (!options.target.address().isIpV4())
    {
        std::fprintf(stderr, "flood mode needs an IPv4 loopback target\n");
        return 2;
    }
    const long before = options.serverPid ? residentKb(options.serverPid) : -1;
    std::vector<pollfd> fds;
    fds.reserve(options.connections);
    for (std::size_t i = 0; i < options.connections; ++i)
    {
        const int fd = connectFromSpreadSource(options, i);
        if (fd < 0)
        {
            std::fprintf(stderr, "flood: connection %zu failed: %s\n", i, std::strerror(errno));
            break;
        }
        // Only POLLOUT is requested, as incoming data is left unread on purpose.
        fds.push_back(pollfd{fd, POLLOUT, 0});
    }

    // Requests back to back, written as fast as each connection takes them; answers never read.
    const QByteArray request = options.request.isEmpty() ? bindingRequest() : options.request;
    // Many copies per send() save system calls: a 20-byte request is repeated 3276 times, 65520
    // bytes. The max keeps one copy when a request is larger than 64 KiB.
    const QByteArray batch = request.repeated(std::max(1, 64 * 1024 / request.size()));
    // Where each connection continues in the batch, so that a partial send never breaks the
    // sequence of whole requests.
    std::vector<int> offsets(fds.size(), 0);
    std::uint64_t bytesWritten = 0;
    long peak = before;
    std::size_t failed = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + options.duration;
    auto nextSample = started;
    while (std::chrono::steady_clock::now() < end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Woken at least every 100 ms to sample the server's memory.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(100, std::max<long>(1, left.count()))));
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            if (fds[i].revents & (POLLERR | POLLHUP))
            {
                ::close(fds[i].fd);
                // poll() ignores negative descriptors. The entry stays in place, so indexes still
                // match `offsets` and the size still counts every connection opened.
                fds[i].fd = -1;
                ++failed;
                continue;
            }
            for (;;)
            {
                const ssize_t n = ::send(fds[i].fd, batch.constData() + offsets[i],
                    batch.size() - offsets[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                bytesWritten += static_cast<std::uint64_t>(n);
                // Wraps at the end of the batch: offset 65000 plus 520 bytes sent is 65520, which
                // becomes 0 and starts the batch again.
                offsets[i] = (offsets[i] + static_cast<int>(n)) % batch.size();
            }
        }
        if (options.serverPid && std::chrono::steady_clock::now() >= nextSample)
        {
            peak = std::max(peak, residentKb(options.serverPid));
            nextSample = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
    }
    const long after = options.serverPid ? residentKb(options.serverPid) : -1;
    // The last sample may be up to 100 ms old, so the final reading counts for the peak as well.
    peak = std::max(peak, after);
    std::printf("flood: connections=%zu closed_by_server=%zu requests_written=%llu (%.1f MB) "
        "duration=%.1fs",
        fds.size(), failed, (unsigned long long) (bytesWritten / static_cast<std::uint64_t>(request.size())),
        static_cast<double>(bytesWritten) / (1024.0 * 1024.0),
        std::chrono::duration<double>(options.duration).count());
    if (options.serverPid)
    {
        std::printf(" server_rss_before=%ldKB server_rss_peak=%ldKB server_rss_after=%ldKB "
            "growth_per_connection=%.0fKB", before, peak, after,
            fds.empty() ? 0.0 : static_cast<double>(peak - before) / static_cast<double>(fds.size()));
    }
    std::printf("\n");
    std::fflush(stdout);
    for (const pollfd& entry: fds)
    {
        if (entry.fd >= 0)
            ::close(entry.fd);
    }
    return failed == 0 && !fds.empty() && fds.size() == options.connections ? 0 : 1;
}

} // namespace vela::bench
