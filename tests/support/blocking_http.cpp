/*
 * Fetches pages over plain blocking sockets, opening a new one per request, and builds polling
 * waits on top. The metric wait hands a predicate to the general wait, which repeats single
 * requests until one answer is accepted. Connection failures come back as ordinary text, so the
 * predicate sees them too and has to reject them.
 */
#include "tests/support/blocking_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela::test {

QByteArray blockingHttpGet(
    const SocketAddress& server, const QByteArray& path, std::chrono::milliseconds timeout)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!server.toSockaddr(&address, &length))
        return "no address";
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        ::close(fd);
        return "not connected";
    }
    // With "Connection: close" the end of the stream marks the end of the answer, so no length is
    // parsed. MSG_NOSIGNAL keeps a peer that has already closed from ending the test process with
    // SIGPIPE.
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: mediator\r\nConnection: close\r\n\r\n";
    ::send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL);

    QByteArray received;
    // The time for connecting and sending is not counted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<int>(count));
    }
    ::close(fd);
    return received;
}

bool waitForHttpAnswer(
    const SocketAddress& server,
    const QByteArray& path,
    const std::function<bool(const QByteArray&)>& accepted,
    std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end)
    {
        if (accepted(blockingHttpGet(server, path)))
            return true;
    }
    return false;
}

bool waitForMetricLine(
    const SocketAddress& server, const QByteArray& sample, std::chrono::milliseconds deadline)
{
    // The newlines on both sides force a whole-line match: "jobs 1" is not found in "jobs 10" or
    // "old_jobs 1".
    const QByteArray line = "\n" + sample + "\n";
    return waitForHttpAnswer(server, "/metrics",
        [&line](const QByteArray& page) { return page.contains(line); }, deadline);
}

} // namespace vela::test
