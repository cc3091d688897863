#include "tcp_echo_server.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela::bench {

namespace {

constexpr int kEvents = 256;
constexpr std::size_t kReadSize = 64 * 1024;

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/** What a connection read but could not send yet (the peer does not read fast enough). */
using Pending = std::unordered_map<int, std::vector<char>>;

void closeConnection(int epoll, int fd, Pending* pending, std::unordered_set<int>* open)
{
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    pending->erase(fd);
    open->erase(fd);
}

/** Sends `data` and keeps what the socket did not take; false when the connection failed. */
bool sendOrKeep(int epoll, int fd, const char* data, std::size_t size, Pending* pending)
{
    while (size > 0)
    {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            auto& kept = (*pending)[fd];
            kept.insert(kept.end(), data, data + size);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
            return true;
        }
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void echoLoop(int listener, const std::atomic<bool>* stop, std::atomic<std::uint64_t>* echoedBytes)
{
    const int epoll = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::vector<char> buffer(kReadSize);
    epoll_event events[kEvents];
    Pending pending;
    std::unordered_set<int> open; //< this loop's accepted connections
    while (!stop->load(std::memory_order_relaxed))
    {
        const int count = ::epoll_wait(epoll, events, kEvents, 100);
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == listener)
            {
                for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
                {
                    const int one = 1;
                    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = accepted;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &added);
                    open.insert(accepted);
                }
                continue;
            }
            if (events[i].events & EPOLLOUT)
            {
                auto kept = std::move(pending[fd]);
                pending.erase(fd);
                epoll_event reading{};
                reading.events = EPOLLIN;
                reading.data.fd = fd;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &reading);
                if (!sendOrKeep(epoll, fd, kept.data(), kept.size(), &pending))
                {
                    closeConnection(epoll, fd, &pending, &open);
                    continue;
                }
            }
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || pending.count(fd))
                continue; // a connection with unsent bytes reads again once they have left
            const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            {
                closeConnection(epoll, fd, &pending, &open);
                continue;
            }
            if (received < 0)
                continue;
            echoedBytes->fetch_add(static_cast<std::uint64_t>(received), std::memory_order_relaxed);
            if (!sendOrKeep(epoll, fd, buffer.data(), static_cast<std::size_t>(received), &pending))
                closeConnection(epoll, fd, &pending, &open);
        }
    }
    for (int fd: open)
        ::close(fd);
    ::close(epoll);
}

} // namespace

int runTcpEcho(const LoadOptions& options)
{
    sockaddr_storage address;
    socklen_t length = 0;
    options.listen.toSockaddr(&address, &length);
    std::vector<int> listeners;
    for (std::size_t i = 0; i < options.threads; ++i)
    {
        const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0)
        {
            std::perror("tcp-echo listen");
            return 2;
        }
        setNonBlocking(fd);
        listeners.push_back(fd);
    }
    std::printf("tcp-echo: listening on %s with %zu threads for %lld ms\n",
        options.listen.toStdString().c_str(), listeners.size(), (long long) options.duration.count());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> echoedBytes{0};
    std::vector<std::thread> threads;
    for (int fd: listeners)
        threads.emplace_back([fd, &stop, &echoedBytes]() { echoLoop(fd, &stop, &echoedBytes); });
    std::this_thread::sleep_for(options.duration);
    stop = true;
    for (auto& thread: threads)
        thread.join();
    for (int fd: listeners)
        ::close(fd);
    std::printf("tcp-echo: echoed_bytes=%llu\n", (unsigned long long) echoedBytes.load());
    return 0;
}

} // namespace vela::bench
