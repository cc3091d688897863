/*
 * Sets up a server's connection to the mediator and turns its raw connectionRequested indications
 * into parsed events for one handler. Without an endpoint no server address is set.
 */
#include "platform/hpm/client/mediator_server_tcp_connection.h"

namespace vela::hpm::api {

MediatorServerTcpConnection::MediatorServerTcpConnection(
    const SocketAddress& mediatorTcpEndpoint,
    AbstractCloudSystemCredentialsProvider* credentialsProvider)
    :
    base_type(credentialsProvider)
{
    if (!mediatorTcpEndpoint.isNull())
        setServerAddress(mediatorTcpEndpoint);
}

MediatorServerTcpConnection::~MediatorServerTcpConnection()
{
    // Stops the client before its base classes are destroyed.
    pleaseStopSync();
}

void MediatorServerTcpConnection::setOnConnectionRequestedHandler(ConnectionRequestedHandler handler)
{
    // Wrapping an empty handler would install a lambda that throws on the first indication, so the
    // registration is removed instead.
    if (!handler)
    {
        setIndicationHandler(ConnectionRequestedEvent::kMethod, nullptr);
        return;
    }
    setIndicationHandler(
        ConnectionRequestedEvent::kMethod,
        [this, handler = std::move(handler)](vela::stun::Message message)
        {
            ConnectionRequestedEvent event;
            if (!event.parse(message))
            {
                VELA_DEBUG(this, "Ignoring bad connectionRequested indication: %1", event.errorText());
                return;
            }
            // Must stay the last statement, as the handler may destroy the connection.
            handler(std::move(event));
        });
}

} // namespace vela::hpm::api
