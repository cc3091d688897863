/*
 * Sends UDP datagrams back to their senders for a fixed time. runUdpEcho binds one socket per
 * thread to the same address, runs an echoLoop on each, sleeps for the duration, then raises the
 * stop flag and joins. The loops share only that flag and the atomic counter. Sockets are closed
 * after the joins, so that no loop is left using a closed descriptor.
 */
#include "udp_echo_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vela::bench {

namespace {

constexpr int kBatch = 64;
constexpr int kBufferSize = 2048;

void echoLoop(int fd, const std::atomic<bool>* stop, std::atomic<std::uint64_t>* echoed)
{
    std::vector<char> buffers(static_cast<std::size_t>(kBatch) * kBufferSize);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage senders[kBatch];
    while (!stop->load(std::memory_order_relaxed))
    {
        for (int i = 0; i < kBatch; ++i)
        {
            vectors[i].iov_base = buffers.data() + static_cast<std::size_t>(i) * kBufferSize;
            vectors[i].iov_len = kBufferSize;
            // Rebuilt for each batch, because recvmmsg overwrites msg_namelen and the code below
            // shortens iov_len.
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        // Blocks for the first datagram (bounded by SO_RCVTIMEO), then takes what is queued.
        const int count = ::recvmmsg(fd, headers, kBatch, MSG_WAITFORONE, nullptr);
        if (count <= 0)
            continue;
        // Cuts each reply to the size received: 100 bytes go back as 100, not 2048. msg_name still
        // holds the sender, which makes it the destination.
        for (int i = 0; i < count; ++i)
            vectors[i].iov_len = headers[i].msg_len;
        int sent = 0;
        // sendmmsg may take part of a batch: after 40 of 64, the next call starts at header 40
        // with 24 left.
        while (sent < count)
        {
            const int n = ::sendmmsg(fd, headers + sent, static_cast<unsigned int>(count - sent), 0);
            if (n <= 0)
                break;
            sent += n;
        }
        echoed->fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
    }
}

} // namespace

int runUdpEcho(const LoadOptions& options)
{
    sockaddr_storage address;
    socklen_t length = 0;
    options.listen.toSockaddr(&address, &length);
    std::vector<int> sockets;
    for (std::size_t i = 0; i < options.threads; ++i)
    {
        const int fd = ::socket(address.ss_family, SOCK_DGRAM, 0);
        // Must be set before bind, or the second socket could not bind the same port.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        // Wakes an idle loop every 100 ms to read the stop flag; without it the join could wait
        // forever.
        timeval timeout{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        {
            std::perror("echo bind");
            return 2;
        }
        sockets.push_back(fd);
    }
    std::printf("echo: listening on %s with %zu sockets for %lld ms\n",
        options.listen.toStdString().c_str(), sockets.size(), (long long) options.duration.count());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> echoed{0};
    std::vector<std::thread> threads;
    for (int fd: sockets)
        threads.emplace_back([fd, &stop, &echoed]() { echoLoop(fd, &stop, &echoed); });
    std::this_thread::sleep_for(options.duration);
    stop = true;
    for (auto& thread: threads)
        thread.join();
    for (int fd: sockets)
        ::close(fd);
    std::printf("echo: echoed=%llu\n", (unsigned long long) echoed.load());
    return 0;
}

} // namespace vela::bench
