/*
 * Passes a request to processRequest() with a pointer to the member m_response, so this object
 * must outlive the processing.
 */
#include "platform/http/abstract_http_request_handler.h"

namespace vela_http {

void AbstractHttpRequestHandler::handleRequest(
    HttpServerConnection* connection,
    vela::utils::stree::ResourceContainer authInfo,
    Request request,
    RequestProcessedHandler completionHandler)
{
    processRequest(
        connection, std::move(authInfo), std::move(request), &m_response, std::move(completionHandler));
}

} // namespace vela_http
