#include "test_client.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vela::network::server::test {

TestClient::~TestClient()
{
    close();
}

bool TestClient::open(int family)
{
    m_fd = ::socket(family, SOCK_STREAM, 0);
    if (m_fd < 0)
        return false;
    // The limit applies to each blocking call, not to a whole `read()` or `send()`: a peer that
    // sends one byte every 10 s never triggers it.
    timeval timeout{20, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return true;
}

bool TestClient::connect(const SocketAddress& address)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!address.toSockaddr(&storage, &length))
        return false;
    // An already open socket is kept, so its family has to suit the address.
    if (m_fd < 0 && !open(storage.ss_family))
        return false;
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

bool TestClient::send(const QByteArray& data)
{
    int sent = 0;
    while (sent < data.size())
    {
        // MSG_NOSIGNAL makes a write to a closed peer return an error; otherwise SIGPIPE would end
        // the test process.
        const ssize_t n = ::send(m_fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

QByteArray TestClient::read(int size)
{
    QByteArray result = m_pending.left(size);
    m_pending.remove(0, result.size());
    char buffer[16 * 1024];
    while (result.size() < size)
    {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        result.append(buffer, static_cast<int>(n));
    }
    if (result.size() > size)
    {
        // One recv() may bring more than was asked for: with size 4 and "abcdef" received, "abcd"
        // is returned and "ef" waits for the next read.
        m_pending = result.mid(size) + m_pending;
        result.truncate(size);
    }
    return result;
}

QByteArray TestClient::readLine()
{
    char buffer[16 * 1024];
    for (;;)
    {
        const int end = m_pending.indexOf('\n');
        if (end >= 0)
        {
            QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            return line;
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        // An unfinished line stays in `m_pending`. The empty result looks the same as that of an
        // empty line.
        if (n <= 0)
            return QByteArray();
        m_pending.append(buffer, static_cast<int>(n));
    }
}

bool TestClient::waitForClose(bool* reset)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (reset)
            *reset = n < 0 && errno == ECONNRESET;
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

void TestClient::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void TestClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace vela::network::server::test
