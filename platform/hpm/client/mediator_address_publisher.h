#pragma once

#include <list>
#include <memory>

#include "platform/aio/basic_pollable.h"
#include "platform/hpm/api/result_code.h"
#include "platform/hpm/client/mediator_server_tcp_connection.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/move_only_func.h"

namespace vela::network::cloud {

/**
 * Publishes the server's TCP addresses to the mediator with `bind` requests on a server
 * connection. The addresses are remembered: when the connection to the mediator is lost, they are
 * published again on a new connection after kRepublishDelay, until stopped. Runs on the I/O
 * thread of its connection.
 */
class MediatorAddressPublisher: public aio::BasicPollable
{
public:
    using CompletionHandler = utils::MoveOnlyFunc<void(hpm::api::ResultCode)>;

    static constexpr std::chrono::milliseconds kRepublishDelay = std::chrono::seconds(5);

    explicit MediatorAddressPublisher(
        std::shared_ptr<hpm::api::MediatorServerTcpConnection> mediatorConnection);
    ~MediatorAddressPublisher() override;

    void bindToAioThread(aio::AbstractAioThread* aioThread) override;

    /** Publishes `addresses` (replacing the ones published before); `handler` gets the result. */
    void updateAddresses(std::list<SocketAddress> addresses, CompletionHandler handler);

protected:
    void stopWhileInAioThread() override;

private:
    void publish(CompletionHandler handler);
    void onConnectionClosed();

    std::shared_ptr<hpm::api::MediatorServerTcpConnection> m_mediatorConnection; //< shared with its creator
    std::list<SocketAddress> m_addresses; //< the addresses to keep published
    bool m_published = false; //< the mediator has accepted m_addresses
    std::unique_ptr<aio::Timer> m_republishTimer; //< re-publishes after a lost connection
};

} // namespace vela::network::cloud
