/*
 * Takes a report request, hands the work to the shared builder and returns without waiting for the
 * result. The answer comes through one of three paths: a bad format is answered at once, a full
 * queue is answered at once with 503, and otherwise the callback given to submit() answers when
 * the report is ready.
 */
#include "get_listening_peer_list_handler.h"

#include <memory>
#include <utility>

#include "platform/http/buffer_source.h"
#include "platform/http/fusion_request_result.h"
#include "platform/utils/log/log.h"
#include "src/http/listening_peers_report_builder.h"

namespace vela::hpm::http {

namespace {

// For the error answers only: the body is the JSON text of the result, whatever format the request
// asked for.
void answerWith(vela_http::RequestProcessedHandler& completion, const vela_http::FusionRequestResult& result)
{
    completion(vela_http::RequestResult(
        result.httpStatusCode(),
        std::make_unique<vela_http::BufferSource>(
            vela_http::serializationFormatToHttpContentType(vela_http::DataFormat::json),
            result.toJsonText())));
}

} // namespace

GetListeningPeerListHandler::GetListeningPeerListHandler(ListeningPeersReportBuilder& builder):
    m_builder(builder)
{
}

void GetListeningPeerListHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request request,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    vela_http::FusionRequestResult errorResult;
    if (!getDataFormat(request, &errorResult))
    {
        answerWith(completionHandler, errorResult);
        return;
    }

    // The answer is made on the builder's thread and may come after this handler is gone: it
    // holds nothing of the handler. The connection queues it to its own thread, or drops it.
    const QByteArray mimeType = vela_http::serializationFormatToHttpContentType(outputDataFormat());
    // Shared because two places may need it: the queued callback, and the refusal below. Had it
    // been moved into the callback, nothing would be left to answer with when submit() returns
    // false.
    auto completion = std::make_shared<vela_http::RequestProcessedHandler>(std::move(completionHandler));
    const bool queued = m_builder.submit(
        [completion, mimeType](QByteArray json)
        {
            (*completion)(vela_http::RequestResult(
                200, std::make_unique<vela_http::BufferSource>(mimeType, std::move(json))));
        });
    if (!queued)
    {
        VELA_DEBUG(this, "Listening peers report refused: %1", kBusyText);
        answerWith(*completion, vela_http::FusionRequestResult(
            vela_http::FusionRequestErrorClass::serviceUnavailable, QString::fromLatin1(kBusyText)));
    }
}

} // namespace vela::hpm::http
