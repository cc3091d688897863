/*
 * Answers a ping from two optional ids fixed at construction: processRequest() first reduces the
 * server id to a uuid, and that uuid alone decides between a ping reply and an error result.
 */
#include "src/test_support/api_ping_handler.h"

#include <memory>

#include "platform/http/buffer_source.h"
#include "platform/http/request_result.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_ping_reply.h"
#include "platform/utils/log/log.h"
#include "platform/utils/uuid.h"

namespace vela::hpm {

ApiPingHandler::ApiPingHandler(
    boost::optional<QByteArray> cloudSystemId,
    boost::optional<QByteArray> serverId)
    :
    m_cloudSystemId(std::move(cloudSystemId)),
    m_serverId(std::move(serverId))
{
}

void ApiPingHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    // An unset id and one that does not parse both end up as the null uuid, so the single isNull()
    // check below covers both cases.
    const vela::utils::KwUuid moduleGuid = m_serverId
        ? vela::utils::KwUuid::fromString(*m_serverId)
        : vela::utils::KwUuid();

    KwJsonRestResult result;
    if (!moduleGuid.isNull())
    {
        KwPingReply reply;
        reply.moduleGuid = moduleGuid;
        if (m_cloudSystemId)
            reply.localSystemId = vela::utils::KwUuid::fromString(*m_cloudSystemId);
        result.reply = reply.toJson();
    }
    else
    {
        // The client gets the same error for both cases; this log line tells them apart, showing
        // "none" for an unset id and the raw text for an unreadable one.
        VELA_DEBUG(this, "Ping without a server id to report (%1)",
            m_serverId ? QString::fromUtf8(*m_serverId) : QStringLiteral("none"));
        result = KwJsonRestResult(KwJsonRestResult::cantProcessRequest, QLatin1String(kNotAServerText));
    }

    completionHandler(vela_http::RequestResult(
        vela_http::StatusCode::ok,
        std::make_unique<vela_http::BufferSource>("application/json", result.toJsonText())));
}

} // namespace vela::hpm
