#pragma once

#include "platform/http/fusion_request_handler_base.h"

namespace vela::hpm::http {

class ListeningPeersReportBuilder;

/**
 * Answers any method with the listening peers report (JSON), built by `builder` off the I/O
 * threads; 503 when http/maxWaitingReports requests wait for it already. One handler per request.
 */
class GetListeningPeerListHandler: public vela_http::FusionRequestHandlerBase
{
public:
    static constexpr char kHandlerPath[] = "/mediator/statistics/listening_peers";

    static constexpr char kBusyText[] = "Too many report requests wait (http/maxWaitingReports)";

    explicit GetListeningPeerListHandler(ListeningPeersReportBuilder& builder);

protected:
    virtual void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    ListeningPeersReportBuilder& m_builder; //< owned by the HTTP server, outlives the handler
};

} // namespace vela::hpm::http
