#include "udp_load.h"

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "request_slots.h"

namespace vela::bench {

namespace {

constexpr int kBatch = 64;

LoadStats runThread(const LoadOptions& options, std::size_t threadIndex, std::size_t socketCount,
    std::size_t window, std::size_t quota, RequestSlots::Clock::time_point deadline)
{
    LoadStats stats;
    stats.latenciesUs.reserve(std::min<std::size_t>(quota, 10'000'000));
    sockaddr_storage target;
    socklen_t targetLength = 0;
    options.target.toSockaddr(&target, &targetLength);

    const int epoll = ::epoll_create1(0);
    std::vector<int> sockets;
    for (std::size_t i = 0; i < socketCount; ++i)
    {
        const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0)
        {
            std::perror("udp socket");
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        sockets.push_back(fd);
    }
    if (sockets.empty())
        return stats;

    RequestSlots slots(window, static_cast<std::uint32_t>(0x5a000000u | threadIndex));
    QByteArray request = options.request;
    std::vector<char> buffers(static_cast<std::size_t>(kBatch) * 2048);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    epoll_event events[64];
    std::size_t nextSocket = 0;
    auto lastExpiry = RequestSlots::Clock::now();

    for (;;)
    {
        auto now = RequestSlots::Clock::now();
        if (now >= deadline)
            break;
        while (slots.hasFree() && stats.sent < quota)
        {
            const std::uint32_t slot = slots.take(&request, now);
            const int fd = sockets[(options.fixedSpread ? slot : nextSocket++) % sockets.size()];
            // A request the kernel refused is counted as lost when its slot expires.
            ::send(fd, request.constData(), request.size(), 0);
            ++stats.sent;
        }
        if (stats.sent >= quota && slots.busyCount() == 0)
            break;

        const int ready = ::epoll_wait(epoll, events, 64, 5);
        now = RequestSlots::Clock::now();
        for (int e = 0; e < ready; ++e)
        {
            const int fd = events[e].data.fd;
            for (;;)
            {
                for (int i = 0; i < kBatch; ++i)
                {
                    vectors[i].iov_base = buffers.data() + static_cast<std::size_t>(i) * 2048;
                    vectors[i].iov_len = 2048;
                    headers[i] = mmsghdr{};
                    headers[i].msg_hdr.msg_iov = &vectors[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                const int count = ::recvmmsg(fd, headers, kBatch, MSG_DONTWAIT, nullptr);
                if (count <= 0)
                    break;
                for (int i = 0; i < count; ++i)
                    slots.answer(static_cast<const char*>(vectors[i].iov_base), headers[i].msg_len, now, &stats);
                if (count < kBatch)
                    break;
            }
        }
        if (now - lastExpiry >= std::chrono::milliseconds(10))
        {
            slots.expire(now, options.timeout, &stats);
            lastExpiry = now;
        }
    }
    slots.expireAll(&stats);
    for (int fd: sockets)
        ::close(fd);
    ::close(epoll);
    return stats;
}

} // namespace

LoadStats runUdpLoad(const LoadOptions& options)
{
    // Taken once before the threads start, so that they all stop at the same moment.
    const auto deadline = RequestSlots::Clock::now() + options.duration;
    return LoadStats::runOnThreads(options.threads,
        [&](std::size_t t)
        {
            return runThread(options, t,
                LoadStats::share(options.sockets, options.threads, t),
                LoadStats::share(options.window, options.threads, t),
                LoadStats::share(options.count, options.threads, t), deadline);
        });
}

} // namespace vela::bench
