#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "abstract_stream_socket.h"
#include "asio_io_object.h"
#include "platform/aio/timer.h"

namespace vela::network {

/** TCP stream socket on Boost.Asio. The OS socket is opened by bind() or connectAsync(). */
class TcpSocket: public AbstractStreamSocket
{
public:
    TcpSocket();
    explicit TcpSocket(aio::AbstractAioThread* aioThread);
    /**
     * The asio socket type held: bound to the io_context's own executor type, which is smaller
     * than the polymorphic one of boost::asio::ip::tcp::socket in the socket and in every
     * pending operation.
     */
    using AsioSocket =
        boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    /** Wraps a connected socket that runs on `aioThread`'s io_context. */
    TcpSocket(boost::asio::ip::tcp::socket socket, aio::AbstractAioThread* aioThread);
    /** The same for a socket accepted straight onto `aioThread`'s io_context. */
    TcpSocket(AsioSocket socket, aio::AbstractAioThread* aioThread);
    ~TcpSocket() override;

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    bool bind(const SocketAddress& localAddress) override;
    bool setNonBlockingMode(bool value) override;
    bool setNoDelay(bool value) override;
    bool setKeepAlive(boost::optional<KeepAliveOptions> options) override;

    void connectAsync(const SocketAddress& address, ConnectHandler handler) override;
    void readSomeAsync(QByteArray* buffer, ReadHandler handler) override;
    void waitReadableAsync(WaitHandler handler) override;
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
    void cancelIOInAioThread();

    detail::AsioIoObject<AsioSocket> m_socket; //< the OS socket, on the thread's io_context
    aio::Timer m_timer; //< the socket's one timer
    bool m_connected = false; //< connected or accepted
};

} // namespace vela::network
