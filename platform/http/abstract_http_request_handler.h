#pragma once

#include <vector>

#include <QtCore/QString>

#include "platform/http/http_types.h"
#include "platform/http/request_result.h"
#include "platform/utils/stree/resource_container.h"

namespace vela_http {

class HttpServerConnection;

/** Values taken from the request path by the dispatcher (none for exact path matching). */
using RequestPathParams = std::vector<QString>;

/**
 * Serves one request. The dispatcher makes a new handler per request; the connection owns it until
 * the answer has been sent. The handler answers by calling the completion handler exactly once, from
 * any thread, at once or later; headers put into response() before that go into the answer.
 */
class AbstractHttpRequestHandler
{
public:
    virtual ~AbstractHttpRequestHandler() = default;

    /** The connection's entry point. */
    void handleRequest(
        HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        Request request,
        RequestProcessedHandler completionHandler);

    void setRequestPathParams(RequestPathParams params) { m_requestPathParams = std::move(params); }
    const RequestPathParams& requestPathParams() const { return m_requestPathParams; }

    /** The answer being prepared: its status and body come from the RequestResult. */
    Response* response() { return &m_response; }

protected:
    virtual void processRequest(
        HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        Request request,
        Response* response,
        RequestProcessedHandler completionHandler) = 0;

private:
    RequestPathParams m_requestPathParams; //< set by the dispatcher
    Response m_response; //< the answer's extra headers, read by the connection
};

} // namespace vela_http
