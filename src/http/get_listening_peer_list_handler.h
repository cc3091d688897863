#pragma once

#include "network/http/server/abstract_fusion_request_handler.h"
#include "src/registry/listening_peer.h"

namespace vela::hpm { class PeerRegistrator; }

namespace vela::hpm::http {

/** Answers any method with the listening peers report (JSON). One handler per request. */
class GetListeningPeerListHandler:
    public vela_http::AbstractFusionRequestHandler<void, data::ListeningPeers>
{
public:
    static constexpr char kHandlerPath[] = "/mediator/statistics/listening_peers";

    explicit GetListeningPeerListHandler(const PeerRegistrator& peerRegistrator);

protected:
    virtual void processRequest(
        vela_http::HttpServerConnection* connection,
        const vela_http::Request& request,
        vela::utils::stree::ResourceContainer authInfo) override;

private:
    const PeerRegistrator& m_peerRegistrator; //< owner of the registry, outlives the handler
};

} // namespace vela::hpm::http
