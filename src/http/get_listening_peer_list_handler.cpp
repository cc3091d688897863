#include "get_listening_peer_list_handler.h"

#include "src/registry/peer_registrator.h"

namespace vela::hpm::http {

GetListeningPeerListHandler::GetListeningPeerListHandler(const PeerRegistrator& peerRegistrator):
    m_peerRegistrator(peerRegistrator)
{
}

void GetListeningPeerListHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    const vela_http::Request& /*request*/,
    vela::utils::stree::ResourceContainer /*authInfo*/)
{
    requestCompleted(vela_http::FusionRequestResult(), m_peerRegistrator.getListeningPeers());
}

} // namespace vela::hpm::http
