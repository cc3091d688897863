#pragma once

#include <memory>

#include <QtCore/QByteArray>

#include "platform/http/abstract_http_request_handler.h"
#include "platform/http/http_server_connection.h"
#include "platform/socket/abstract_stream_socket.h"
#include "platform/utils/log/log.h"
#include "platform/utils/move_only_func.h"

namespace vela_http::server::handler {

/**
 * Answers an HTTP upgrade request: when its "Upgrade" header (name in any case) equals the protocol
 * name byte for byte, the answer is 101 with "Upgrade: <protocol>" and "Connection: Upgrade", and
 * once it has been written the socket is taken out of the HTTP connection and given to
 * `onTunnelCreated` (for example to become a `Connection` of the other protocol). Any other request
 * gets 400 and stays HTTP.
 */
template<typename Connection>
class CreateTunnelHandler: public AbstractHttpRequestHandler
{
public:
    using TunnelCreatedHandler =
        vela::utils::MoveOnlyFunc<void(std::unique_ptr<vela::network::AbstractStreamSocket>)>;

    CreateTunnelHandler(QByteArray protocolToUpgradeTo, TunnelCreatedHandler onTunnelCreated):
        m_protocolToUpgradeTo(std::move(protocolToUpgradeTo)),
        m_onTunnelCreated(std::move(onTunnelCreated))
    {
    }

protected:
    void processRequest(
        HttpServerConnection* /*connection*/,
        vela::utils::stree::ResourceContainer /*authInfo*/,
        Request request,
        Response* response,
        RequestProcessedHandler completionHandler) override
    {
        const auto upgrade = request.headers.find("Upgrade");
        if (upgrade == request.headers.end() || upgrade->second != m_protocolToUpgradeTo)
        {
            VELA_DEBUG(this, "Refusing upgrade of %1 to '%2'", request.target,
                upgrade == request.headers.end() ? QByteArray() : upgrade->second);
            completionHandler(RequestResult(StatusCode::badRequest));
            return;
        }

        insertOrReplaceHeader(&response->headers, "Upgrade", m_protocolToUpgradeTo);
        insertOrReplaceHeader(&response->headers, "Connection", "Upgrade");
        RequestResult result(StatusCode::switchingProtocols);
        result.connectionEvents.onResponseHasBeenSent =
            [onTunnelCreated = std::move(m_onTunnelCreated)](
                HttpServerConnection* connection) mutable
            {
                auto socket = connection->takeSocket();
                if (socket && onTunnelCreated)
                    onTunnelCreated(std::move(socket));
            };
        completionHandler(std::move(result));
    }

private:
    QByteArray m_protocolToUpgradeTo; //< the value the "Upgrade" header must have
    TunnelCreatedHandler m_onTunnelCreated; //< gets the socket after the 101 answer
};

} // namespace vela_http::server::handler
