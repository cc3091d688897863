#pragma once

#include <atomic>
#include <memory>

#include "platform/aio/basic_pollable.h"
#include "platform/socket/socket_address.h"
#include "platform/socket/system_error.h"
#include "platform/utils/move_only_func.h"
#include "src/test_support/udt_stream_socket.h"
#include "src/test_support/udt_worker_thread.h"

namespace vela::hpm::test {

/**
 * A listening UDT socket. Accepting runs on a worker thread of the socket (UDT's accept blocks);
 * accepted sockets are handed to the handler on the socket's I/O thread.
 */
class UdtStreamServerSocket: public network::aio::BasicPollable
{
public:
    using AcceptHandler =
        utils::MoveOnlyFunc<void(SystemError::ErrorCode, std::unique_ptr<UdtStreamSocket>)>;

    UdtStreamServerSocket();
    ~UdtStreamServerSocket() override;

    bool isValid() const { return m_handle >= 0; }
    /** Binds with address reuse, so that a UDT socket of the process may share the port. */
    bool bind(const SocketAddress& localAddress);
    bool listen(int backlog);
    SocketAddress getLocalAddress() const;
    /**
     * One accept; call again from the handler for the next one. A pending accept completes with
     * SystemError::interrupted when the socket stops or is destroyed.
     */
    void acceptAsync(AcceptHandler handler);

protected:
    void stopWhileInAioThread() override;

private:
    void doAccept();
    void onAccepted(SystemError::ErrorCode errorCode, int handle);

    int m_handle = -1; //< the listening UDT socket; owned
    std::atomic<bool> m_closing{false}; //< tells the worker to give up
    AcceptHandler m_acceptHandler; //< pending accept
    std::unique_ptr<UdtWorkerThread> m_worker; //< runs the accepts
};

} // namespace vela::hpm::test
