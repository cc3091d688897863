/*
 * Answers a module information request from two optional ids fixed at construction:
 * processRequest() builds either a filled record or an error result, and both leave through the
 * same completion call.
 */
#include "src/test_support/api_module_information_handler.h"

#include <memory>

#include "platform/http/buffer_source.h"
#include "platform/http/request_result.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_module_information.h"

namespace vela::hpm {

ApiModuleInformationHandler::ApiModuleInformationHandler(
    boost::optional<QByteArray> cloudSystemId,
    boost::optional<QByteArray> serverId)
    :
    m_cloudSystemId(std::move(cloudSystemId)),
    m_serverId(std::move(serverId))
{
}

void ApiModuleInformationHandler::processRequest(
    vela_http::HttpServerConnection* /*connection*/,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request /*request*/,
    vela_http::Response* /*response*/,
    vela_http::RequestProcessedHandler completionHandler)
{
    KwJsonRestResult result;
    // Only the presence of the id is tested here. A set id such as "abc" still yields a module
    // information, whereas ApiPingHandler answers such an id with an error.
    if (m_serverId)
    {
        KwModuleInformation moduleInformation;
        moduleInformation.id = vela::utils::KwUuid::fromString(*m_serverId);
        if (m_cloudSystemId)
            moduleInformation.cloudSystemId = QString::fromUtf8(*m_cloudSystemId);
        result.reply = moduleInformation.toJson();
    }
    else
    {
        result = KwJsonRestResult(KwJsonRestResult::cantProcessRequest, QLatin1String(kNotAServerText));
    }

    // Shared by both branches, so the request is completed exactly once whichever result was
    // built.
    completionHandler(vela_http::RequestResult(
        vela_http::StatusCode::ok,
        std::make_unique<vela_http::BufferSource>("application/json", result.toJsonText())));
}

} // namespace vela::hpm
