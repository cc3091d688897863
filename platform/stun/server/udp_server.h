#pragma once

#include <memory>
#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/stun/message_dispatcher.h"

namespace vela::stun {

class UdpServerWorker;

/**
 * STUN over UDP on one address: a worker per I/O thread, with a receiving socket and one that its
 * answers leave from, all bound to the address with SO_REUSEPORT so that the kernel spreads
 * senders over the cores (by the sender's port, over the receiving sockets only: see
 * bindSenders()). Each worker hands every valid message to the dispatcher with a connection
 * whose source is the sender, and answers from its own address; an answer given on another I/O
 * thread leaves from that thread's worker (the same address), unless its handler is owed on the
 * receiving socket's thread. Nothing is kept per sender.
 */
class UdpServer
{
public:
    explicit UdpServer(MessageDispatcher* dispatcher);
    ~UdpServer();

    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    /** Binds every socket; a port 0 is chosen by the first one. False (nothing bound) on failure. */
    bool bind(const SocketAddress& address);
    /** The bound address, with the real port. */
    SocketAddress address() const;
    /**
     * Sets the receive buffer of every socket (see UdpServerWorker::setReceiveBufferSize) and
     * returns the smallest size granted; -1 when a socket refused.
     */
    int setReceiveBufferSize(int bytes);
    /** Starts receiving; the backlog has no meaning for UDP. */
    bool listen(int backlog = 0);
    /** When it returns, no further request is read; answers to earlier ones can still go out. */
    void stopReceivingMessagesSync();
    void pleaseStopSync();

    /**
     * Sends `message` to `destination` from this server's address (from its first socket);
     * any thread. False when the server is not bound or the destination is not an IP address.
     */
    bool sendTo(const SocketAddress& destination, Message message);

    std::size_t socketCount() const { return m_workers.size(); }

private:
    /**
     * Steers every datagram to the receiving sockets and binds each worker's sender; without
     * the steering, answers leave from the receiving sockets.
     */
    void bindSenders();

    MessageDispatcher* m_dispatcher; //< not owned
    std::vector<std::shared_ptr<UdpServerWorker>> m_workers; //< one socket per I/O thread
};

} // namespace vela::stun
