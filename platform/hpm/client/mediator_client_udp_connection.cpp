/*
 * Turns each typed client request into a STUN message, sends it through the base client and passes
 * the result to the caller's handler without the STUN header. Requests that expect a response body
 * share doRequest(), while connectionResult() has none and sends directly. Handlers are called
 * without a check, so an empty std::function would throw std::bad_function_call when the result
 * arrives.
 */
#include "platform/hpm/client/mediator_client_udp_connection.h"

namespace vela::hpm::api {

MediatorClientUdpConnection::MediatorClientUdpConnection(
    const SocketAddress& mediatorUdpEndpoint, const SocketAddress& localAddress)
    :
    base_type(mediatorUdpEndpoint, localAddress)
{
}

MediatorClientUdpConnection::~MediatorClientUdpConnection()
{
    // Stops pending work while this object is still whole, before its base class is destroyed.
    pleaseStopSync();
}

void MediatorClientUdpConnection::resolveDomain(
    ResolveDomainRequest request, std::function<void(ResultCode, ResolveDomainResponse)> handler)
{
    // Both template arguments are deduced: the handler's type decides which response is parsed.
    doRequest(request, std::move(handler));
}

void MediatorClientUdpConnection::resolvePeer(
    ResolvePeerRequest request, std::function<void(ResultCode, ResolvePeerResponse)> handler)
{
    doRequest(request, std::move(handler));
}

void MediatorClientUdpConnection::connect(
    ConnectRequest request, std::function<void(ResultCode, ConnectResponse)> handler)
{
    doRequest(request, std::move(handler));
}

void MediatorClientUdpConnection::connectionResult(
    ConnectionResultRequest request, std::function<void(ResultCode)> handler)
{
    sendRequestAndReceiveResponse(
        request.toMessage(),
        std::function<void(vela::stun::Header, ResultCode)>(
            [handler = std::move(handler)](vela::stun::Header, ResultCode resultCode)
            {
                handler(resultCode);
            }));
}

template<typename Request, typename Response>
void MediatorClientUdpConnection::doRequest(
    const Request& request, std::function<void(ResultCode, Response)> handler)
{
    sendRequestAndReceiveResponse<Response>(
        request.toMessage(),
        [handler = std::move(handler)](vela::stun::Header, ResultCode resultCode, Response response)
        {
            handler(resultCode, std::move(response));
        });
}

} // namespace vela::hpm::api
