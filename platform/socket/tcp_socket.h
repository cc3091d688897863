#pragma once

#include <cstdint>
#include <memory>

#include "abstract_stream_socket.h"
#include "platform/aio/timer.h"

namespace vela::network {

/** TCP stream socket on Boost.Asio. The OS socket is opened by bind() or connectAsync(). */
class TcpSocket: public AbstractStreamSocket
{
public:
    TcpSocket();
    explicit TcpSocket(aio::AbstractAioThread* aioThread);

    /** The asio side of the socket (tcp_socket_impl.h, for the files of this folder only). */
    struct Impl;
    /** Wraps a socket accepted straight onto `aioThread`'s io_context. */
    TcpSocket(std::unique_ptr<Impl> impl, aio::AbstractAioThread* aioThread);
    ~TcpSocket() override;

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    bool bind(const SocketAddress& localAddress) override;
    bool setNonBlockingMode(bool value) override;
    bool setNoDelay(bool value) override;
    bool setKeepAlive(boost::optional<KeepAliveOptions> options) override;

    void connectAsync(const SocketAddress& address, ConnectHandler handler) override;
    void readSomeAsync(QByteArray* buffer, ReadHandler handler) override;
    void waitReadableAsync(WaitHandler handler) override;
    std::ptrdiff_t readAvailable(QByteArray* buffer) override;
    std::ptrdiff_t peekAvailable(QByteArray* buffer) override;
    bool dropPeeked(std::size_t size) override;
    std::ptrdiff_t sendAvailable(const char* data, std::size_t size) override;
    void sendAsync(const QByteArray& buffer, SendHandler handler) override;

    using AbstractStreamSocket::registerTimer;
    void registerTimer(std::chrono::milliseconds timeout, TimerHandler handler) override;
    void cancelTimer() override;
    void cancelIOSync() override;
    bool shutdown() override;

    SocketAddress getLocalAddress() const override;
    SocketAddress getForeignAddress() const override;
    bool isConnected() const override;

    int nativeHandle();

protected:
    void stopWhileInAioThread() override;

private:
    bool openIfNeeded(const SocketAddress& address);
    /** recv() with `flags` into the spare capacity of `buffer`, as readAvailable() describes. */
    std::ptrdiff_t receiveAvailable(QByteArray* buffer, int flags);
    void cancelIOInAioThread();

    std::unique_ptr<Impl> m_impl; //< the OS socket, on the thread's io_context
    std::unique_ptr<aio::Timer> m_timer; //< the socket's one timer; made by the first registerTimer()
    bool m_connected = false; //< connected or accepted
};

} // namespace vela::network
