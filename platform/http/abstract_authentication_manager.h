#pragma once

#include "platform/http/http_types.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/stree/resource_container.h"

namespace vela_http {

/** Decides whether a request may be served, before any handler runs. */
class AbstractAuthenticationManager
{
public:
    virtual ~AbstractAuthenticationManager() = default;

    /**
     * True to serve the request; what was learnt about the sender goes into `authInfo`. On false,
     * `response` holds the answer to send instead (its status, 401 by default, and headers such as
     * WWW-Authenticate). Runs on the connection's I/O thread and must not block.
     */
    virtual bool authenticate(
        const Request& request,
        const vela::network::SocketAddress& clientAddress,
        vela::utils::stree::ResourceContainer* authInfo,
        Response* response) = 0;
};

} // namespace vela_http
