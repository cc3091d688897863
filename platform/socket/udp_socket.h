#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include <QtCore/QByteArray>

#include "asio_io_object.h"
#include "platform/aio/basic_pollable.h"
#include "platform/utils/move_only_func.h"
#include "socket_address.h"
#include "system_error.h"

namespace vela::network {

/**
 * UDP socket on Boost.Asio, on one I/O thread. The OS socket is opened by bind() (or by the first
 * send, on an any-address of the destination's family). Asynchronous operations may be started
 * from any thread; their handlers run on the socket's thread, exactly once: a pending operation
 * completes with SystemError::interrupted inside cancelIOSync(), pleaseStopSync() and the
 * destructor, before they return (the lifetime rule of aio::BasicPollable).
 */
class UdpSocket: public aio::BasicPollable
{
public:
    using RecvHandler =
        utils::MoveOnlyFunc<void(SystemError::ErrorCode, SocketAddress, std::size_t)>;
    using SendHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, std::size_t)>;
    using WaitHandler = utils::MoveOnlyFunc<void(SystemError::ErrorCode)>;

    UdpSocket();
    explicit UdpSocket(aio::AbstractAioThread* aioThread);
    ~UdpSocket() override;

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    /** SO_REUSEADDR and SO_REUSEPORT, applied at bind(). */
    bool setReuseAddrFlag(bool value);
    bool setReusePortFlag(bool value);
    bool setRecvBufferSize(int bytes);
    bool setSendBufferSize(int bytes);
    bool setNonBlockingMode(bool value);

    bool bind(const SocketAddress& localAddress);
    SocketAddress getLocalAddress() const;

    /**
     * Receives one datagram into the spare capacity of `buffer` (after its size) and grows its
     * size by the datagram's length; a datagram longer than the space is truncated.
     */
    void recvFromAsync(QByteArray* buffer, RecvHandler handler);

    /** Sends `buffer` as one datagram; it must stay alive until the handler runs or I/O is cancelled. */
    void sendToAsync(const QByteArray& buffer, const SocketAddress& destination, SendHandler handler);

    /** Completes once the socket has a datagram to read (for batched reads with recvmmsg). */
    void waitReadableAsync(WaitHandler handler);

    /** Cancels pending operations: their handlers have run (interrupted) when this returns. */
    void cancelIOSync();

    /** The OS descriptor, -1 while not open. */
    int nativeHandle() const;

protected:
    void stopWhileInAioThread() override;

private:
    bool openIfNeeded(bool ipV6);
    bool setFlag(bool* stored, int name, bool value);

    detail::AsioIoObject<boost::asio::ip::udp::socket> m_socket; //< the OS socket, on the thread's io_context
    bool m_reuseAddr = false; //< SO_REUSEADDR to apply when opened
    bool m_reusePort = false; //< SO_REUSEPORT to apply when opened
};

} // namespace vela::network
