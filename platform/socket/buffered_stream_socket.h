#pragma once

#include <memory>

#include "abstract_stream_socket.h"

namespace vela::network {

/**
 * A stream socket wrapped with bytes that were received before and must be read first. Reads
 * return the injected bytes (all of them, in one read) before anything from the wrapped socket;
 * every other operation goes to the wrapped socket. Operations complete as on any stream socket
 * (exactly once, interrupted when cancelled or stopped).
 */
class BufferedStreamSocket: public AbstractStreamSocket
{
public:
    enum class Inject: int
    {
        replace = 0, //< the bytes replace any injected before and not yet read
        append = 1, //< the bytes go after those injected before
    };

    explicit BufferedStreamSocket(std::unique_ptr<AbstractStreamSocket> socket);
    ~BufferedStreamSocket() override;

    void injectRecvData(QByteArray data, Inject inject = Inject::replace);

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    bool bind(const SocketAddress& localAddress) override;
    bool setNonBlockingMode(bool value) override;
    bool setNoDelay(bool value) override;
    bool setKeepAlive(boost::optional<KeepAliveOptions> options) override;
    void connectAsync(const SocketAddress& address, ConnectHandler handler) override;
    void readSomeAsync(QByteArray* buffer, ReadHandler handler) override;
    void waitReadableAsync(WaitHandler handler) override;
    /** The injected bytes first, then the wrapped socket's. */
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

protected:
    void stopWhileInAioThread() override;

private:
    std::unique_ptr<AbstractStreamSocket> m_socket; //< the wrapped socket, owned
    QByteArray m_injected; //< bytes to hand out before reading from m_socket
    aio::PendingOperations m_operations; //< reads and waits served from m_injected
};

} // namespace vela::network
