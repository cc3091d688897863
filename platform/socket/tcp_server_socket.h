#pragma once

#include <cstdint>
#include <memory>

#include "abstract_stream_server_socket.h"

namespace vela::network {

/** Listening TCP socket on Boost.Asio. The OS socket is opened by bind(). */
class TcpServerSocket: public AbstractStreamServerSocket
{
public:
    TcpServerSocket();
    explicit TcpServerSocket(aio::AbstractAioThread* aioThread);
    ~TcpServerSocket() override;

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    bool setRecvTimeout(unsigned int milliseconds) override;
    bool setReuseAddrFlag(bool value) override;
    bool setNonBlockingMode(bool value) override;
    bool bind(const SocketAddress& localAddress) override;
    bool listen(int backlog) override;
    void acceptAsync(AcceptHandler handler) override;
    void cancelIOSync() override;
    SocketAddress getLocalAddress() const override;

protected:
    void stopWhileInAioThread() override;

private:
    void applyRecvTimeout();

    struct Impl; //< the asio acceptor (tcp_server_socket.cpp)
    std::unique_ptr<Impl> m_impl; //< the listening socket, on the thread's io_context
    bool m_reuseAddr = false; //< SO_REUSEADDR to apply at bind()
    unsigned int m_recvTimeoutMs = 0; //< SO_RCVTIMEO, applied once the socket is open
    bool m_nonBlocking = false; //< non-blocking mode, applied once the socket is open
};

} // namespace vela::network
