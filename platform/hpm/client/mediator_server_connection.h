/*
 * Builds a server's requests to the mediator, signs them and unpacks the answers for the caller's
 * handler. Typed requests go through doAuthRequest(), which has one form for answers with a body
 * and one for a bare result code; bind() and ping() put their messages together by hand from an
 * endpoint list. All of them end in sign(), which asks the provider for the current credentials.
 * Signing happens within the call, before the message is handed to the client, so a later change
 * of credentials does not affect a request already made.
 */
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/get_connection_state_request.h"
#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/client/abstract_cloud_system_credentials_provider.h"
#include "platform/hpm/client/base_mediator_client.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"

namespace vela::hpm::api {

/**
 * Requests a server sends about itself. Each one is signed with the credentials of the provider
 * when it has some: SystemId and ServerId attributes and a MESSAGE-INTEGRITY with the system id as
 * user name and the system's key as key. The provider is not owned and must outlive the connection.
 */
template<typename Client>
class MediatorServerConnection: public BaseMediatorClient<Client>
{
    using base_type = BaseMediatorClient<Client>;

public:
    // The provider comes first and the remaining arguments are forwarded to the client base, so
    // each transport can have its own constructor arguments.
    template<typename... ClientArgs>
    explicit MediatorServerConnection(
        AbstractCloudSystemCredentialsProvider* credentialsProvider,
        ClientArgs&&... clientArgs)
        :
        base_type(std::forward<ClientArgs>(clientArgs)...),
        m_credentialsProvider(credentialsProvider)
    {
        VELA_ASSERT(m_credentialsProvider != nullptr);
    }

    void listen(ListenRequest request, std::function<void(ResultCode, ListenResponse)> handler)
    {
        // Naming both types selects the overload whose handler receives a response.
        doAuthRequest<ListenRequest, ListenResponse>(std::move(request), std::move(handler));
    }

    void connectionAck(ConnectionAckRequest request, std::function<void(ResultCode)> handler)
    {
        // The handler takes only a result code, so deduction selects the overload without a
        // response.
        doAuthRequest(std::move(request), std::move(handler));
    }

    void getConnectionState(
        GetConnectionStateRequest request,
        std::function<void(ResultCode, GetConnectionStateResponse)> handler)
    {
        doAuthRequest<GetConnectionStateRequest, GetConnectionStateResponse>(
            std::move(request), std::move(handler));
    }

    /** `bind`: registers the server's public endpoints (PublicEndpointList). */
    void bind(std::vector<SocketAddress> endpoints, std::function<void(ResultCode)> handler)
    {
        vela::stun::Message message(
            vela::stun::Header(vela::stun::MessageClass::request, toInt(MethodType::bind)));
        message.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(endpoints);
        // Signed after the endpoint list is added, since the integrity value covers only the
        // attributes before it. An attribute added later would not be covered.
        sign(&message);
        this->sendRequestAndReceiveResponse(
            std::move(message),
            std::function<void(vela::stun::Header, ResultCode)>(
                [handler = std::move(handler)](vela::stun::Header, ResultCode resultCode)
                {
                    handler(resultCode);
                }));
    }

    /**
     * `ping`: asks the mediator to check the given endpoints of this server; the handler gets the
     * endpoints at which the server answered (the response's PublicEndpointList). A success response
     * without that attribute gives responseParseError.
     */
    void ping(
        std::vector<SocketAddress> endpoints,
        std::function<void(ResultCode, std::vector<SocketAddress>)> handler)
    {
        vela::stun::Message message(
            vela::stun::Header(vela::stun::MessageClass::request, toInt(MethodType::ping)));
        message.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(endpoints);
        sign(&message);
        // Asks for the whole message rather than a typed response, because the handler looks up
        // the endpoint attribute itself.
        this->sendRequestAndReceiveMessage(
            std::move(message),
            [this, handler = std::move(handler)](
                vela::stun::Header, ResultCode resultCode, vela::stun::Message response)
            {
                // A failed request is reported with its own code and an empty list; the response
                // is not examined.
                if (resultCode != ResultCode::ok)
                {
                    handler(resultCode, {});
                    return;
                }
                const auto* answered =
                    response.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
                if (!answered)
                {
                    VELA_DEBUG(this, "Failed to parse ping response: %1",
                        QStringLiteral("no PublicEndpointList"));
                    handler(ResultCode::responseParseError, {});
                    return;
                }
                // Passes on the list as received: endpoints that did not answer are simply absent.
                // If two were sent and one answered, the handler gets ok and that one.
                handler(ResultCode::ok, answered->get());
            });
    }

    AbstractCloudSystemCredentialsProvider* credentialsProvider() const { return m_credentialsProvider; }

protected:
    // For requests with a response body. Response appears only in the handler's type, and the base
    // client needs it named to know what to parse.
    template<typename Request, typename Response>
    void doAuthRequest(Request request, std::function<void(ResultCode, Response)> handler)
    {
        vela::stun::Message message = makeSignedRequest(request);
        // The base class depends on a template parameter, so the call needs `this->` to be found
        // and `template` for the explicit argument to be parsed.
        this->template sendRequestAndReceiveResponse<Response>(
            std::move(message),
            [handler = std::move(handler)](vela::stun::Header, ResultCode resultCode, Response response)
            {
                handler(resultCode, std::move(response));
            });
    }

    // For requests answered by a result code alone; the STUN header is dropped before the caller's
    // handler runs.
    template<typename Request>
    void doAuthRequest(Request request, std::function<void(ResultCode)> handler)
    {
        vela::stun::Message message = makeSignedRequest(request);
        this->sendRequestAndReceiveResponse(
            std::move(message),
            std::function<void(vela::stun::Header, ResultCode)>(
                [handler = std::move(handler)](vela::stun::Header, ResultCode resultCode)
                {
                    handler(resultCode);
                }));
    }

private:
    // The request supplies its method number and writes its own attributes; signing must stay the
    // last step so that the integrity value covers them.
    template<typename Request>
    vela::stun::Message makeSignedRequest(const Request& request)
    {
        vela::stun::Message message(
            vela::stun::Header(vela::stun::MessageClass::request, request.method()));
        request.serialize(&message);
        sign(&message);
        return message;
    }

    void sign(vela::stun::Message* message) const
    {
        // A null provider is treated like missing credentials: the message goes out unsigned
        // instead of failing.
        if (!m_credentialsProvider)
            return;
        // Read once per message into a local copy, so that the ids and the key come from the same
        // credentials even if another thread replaces them meanwhile.
        const boost::optional<SystemCredentials> credentials =
            m_credentialsProvider->getSystemCredentials();
        if (!credentials)
            return;
        message->newAttribute<vela::stun::extension::attrs::SystemId>(credentials->systemId);
        message->newAttribute<vela::stun::extension::attrs::ServerId>(credentials->serverId);
        // Both ids are already in the message, so the integrity value covers them too.
        message->insertIntegrity(credentials->systemId, credentials->key);
    }

    AbstractCloudSystemCredentialsProvider* m_credentialsProvider; //< not owned; never null
};

} // namespace vela::hpm::api
