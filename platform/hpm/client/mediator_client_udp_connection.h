/*
 * Declares the requests a connecting client can send to the mediator, and the private template
 * behind those that expect a response. Each call takes its request by value, so the caller need
 * not keep it, and reports through the handler. The outcome is a ResultCode, with a response
 * object beside it except for connectionResult().
 */
#pragma once

#include <functional>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/resolve_domain_request.h"
#include "platform/hpm/api/resolve_domain_response.h"
#include "platform/hpm/api/resolve_peer_request.h"
#include "platform/hpm/api/resolve_peer_response.h"
#include "platform/hpm/client/base_mediator_client.h"
#include "platform/stun/client/udp_client.h"

namespace vela::hpm::api {

/** A connecting client's requests to the mediator over UDP (unsigned: clients are not authenticated). */
class MediatorClientUdpConnection: public BaseMediatorClient<vela::stun::UdpClient>
{
    using base_type = BaseMediatorClient<vela::stun::UdpClient>;

public:
    // MediatorConnector passes an empty mediator endpoint while it has no address, so construction
    // must accept one.
    explicit MediatorClientUdpConnection(
        const SocketAddress& mediatorUdpEndpoint,
        const SocketAddress& localAddress = SocketAddress());
    ~MediatorClientUdpConnection() override;

    void resolveDomain(
        ResolveDomainRequest request, std::function<void(ResultCode, ResolveDomainResponse)> handler);
    void resolvePeer(
        ResolvePeerRequest request, std::function<void(ResultCode, ResolvePeerResponse)> handler);
    void connect(ConnectRequest request, std::function<void(ResultCode, ConnectResponse)> handler);
    void connectionResult(ConnectionResultRequest request, std::function<void(ResultCode)> handler);

private:
    // Defined in the .cpp file, so a new request that uses it needs its method there too.
    template<typename Request, typename Response>
    void doRequest(const Request& request, std::function<void(ResultCode, Response)> handler);
};

} // namespace vela::hpm::api
