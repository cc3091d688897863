#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <QtCore/QByteArray>

#include "platform/aio/timer.h"
#include "platform/socket/abstract_stream_socket.h"
#include "platform/socket/udp_socket.h"
#include "src/test_support/udt_worker_thread.h"

namespace vela::hpm::test {

/** UDT's error of the calling thread as a SystemError code. */
SystemError::ErrorCode lastUdtError();
/** UDT's text of the calling thread's last error. */
QString lastUdtErrorText();

/**
 * A UDT stream socket (libudt) as an AbstractStreamSocket, so that the connection framework's
 * protocol connections run over it unchanged.
 *
 * UDT's calls block and UDT runs threads of its own: connect, receive and send run on two worker
 * threads of the socket (one receives, one connects and sends), with short UDT time-outs so that
 * they notice a close; results are posted to the socket's I/O thread, where every handler runs.
 * The I/O thread never waits on UDT except when the socket stops, for at most one such time-out
 * (kPollInterval), while the workers finish.
 *
 * Bytes that a worker received for a read cancelled meanwhile are kept and given to the next
 * read, so cancelIOSync() loses no data. An end of stream (peer closed, connection lost) is a read
 * of 0 bytes with noError, like TCP. Operations complete exactly once, as on every stream socket:
 * cancelIOSync() and the stop complete pending ones with SystemError::interrupted.
 */
class UdtStreamSocket: public network::AbstractStreamSocket
{
public:
    static constexpr std::chrono::milliseconds kPollInterval{100};
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};

    /** A new IPv4 UDT stream socket. */
    UdtStreamSocket();
    /** Takes an accepted UDT socket. */
    explicit UdtStreamSocket(int udtHandle, network::aio::AbstractAioThread* aioThread);
    ~UdtStreamSocket() override;

    void bindToAioThread(network::aio::AbstractAioThread* aioThread) override;

    /** Whether the UDT socket exists (creation can fail). */
    bool isValid() const { return m_handle >= 0; }
    int handle() const { return m_handle; }

    /**
     * Makes UDT send and receive through an already bound UDP socket (UDT::bind2), which is given
     * up: the socket keeps its local address and port.
     */
    bool bindToUdpSocket(std::unique_ptr<network::UdpSocket> udpSocket);
    /** UDT_RENDEZVOUS: connect() then meets a peer that connects to this side at the same time. */
    bool setRendezvous(bool value);
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }

    bool bind(const SocketAddress& localAddress) override;
    /** UDT sockets are always used asynchronously here: accepts any value. */
    bool setNonBlockingMode(bool value) override;
    /** UDT has no Nagle: accepts any value. */
    bool setNoDelay(bool value) override;
    /** UDT keeps its connections alive itself; only "off" can be honoured. */
    bool setKeepAlive(boost::optional<KeepAliveOptions> options) override;
    void connectAsync(const SocketAddress& address, ConnectHandler handler) override;
    void readSomeAsync(QByteArray* buffer, ReadHandler handler) override;
    void waitReadableAsync(WaitHandler handler) override;
    void sendAsync(const QByteArray& buffer, SendHandler handler) override;
    using network::AbstractStreamSocket::registerTimer;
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
    void setBlocking(bool value);
    void doConnect(SocketAddress address, std::uint64_t generation);
    void doRead(std::uint64_t generation);
    void doSend(QByteArray buffer, std::uint64_t generation);
    void onConnectDone(std::uint64_t generation, SystemError::ErrorCode errorCode);
    void onReadDone(std::uint64_t generation, SystemError::ErrorCode errorCode, QByteArray data);
    void onSendDone(std::uint64_t generation, SystemError::ErrorCode errorCode, std::size_t bytesSent);
    void cancelIOInAioThread();
    void closeHandle();

    int m_handle = -1; //< the UDT socket; owned, closed when the socket stops
    std::atomic<bool> m_closing{false}; //< tells the workers to give up
    std::atomic<bool> m_connected{false}; //< connected or accepted
    std::chrono::milliseconds m_connectTimeout = kDefaultConnectTimeout; //< of connectAsync
    std::uint64_t m_ioGeneration = 0; //< bumped by cancel; older completions are dropped (I/O thread)
    QByteArray* m_readBuffer = nullptr; //< buffer of the pending read, not owned
    ReadHandler m_readHandler; //< pending read
    SendHandler m_sendHandler; //< pending send
    ConnectHandler m_connectHandler; //< pending connect
    WaitHandler m_waitHandler; //< pending wait for readability
    QByteArray m_receivedAhead; //< bytes of a cancelled read, given to the next one
    network::aio::Timer m_timer; //< the socket's one timer
    std::unique_ptr<UdtWorkerThread> m_reader; //< runs UDT::recv
    std::unique_ptr<UdtWorkerThread> m_writer; //< runs UDT::connect and UDT::send
};

} // namespace vela::hpm::test
