#pragma once

#include <sys/socket.h>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"

namespace vela::network::server::test {

/** Blocking TCP client for tests: every wait is bounded by a 20 s receive time-out. */
class TestClient
{
public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    /** Creates the socket (connect() does it when needed). */
    bool open(int family = AF_INET);
    bool connect(const SocketAddress& address);
    bool send(const QByteArray& data);
    /** Reads until `size` bytes have arrived; fewer when the stream ends or times out. */
    QByteArray read(int size);
    /** Reads one line without its '\n'; empty when the stream ends. */
    QByteArray readLine();
    /** Waits for the peer to close: true on end of stream or reset; `reset` tells which. */
    bool waitForClose(bool* reset = nullptr);
    void shutdownWrite();
    void close();
    int fd() const { return m_fd; }

private:
    int m_fd = -1; //< the socket
    QByteArray m_pending; //< bytes read past the last line
};

} // namespace vela::network::server::test
