#pragma once

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/http/abstract_http_request_handler.h"

namespace vela::hpm {

/**
 * "/api/moduleInformation" of an emulated server: always 200 with a JSON REST result. With a
 * server id to report, its reply is the module information (id = the server id read as a uuid,
 * the null uuid when it is not one; cloud system id when set); without one the result carries
 * error 3 (cantProcessRequest) and "I am not a server".
 */
class ApiModuleInformationHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kPath[] = "/api/moduleInformation";
    static constexpr char kNotAServerText[] = "I am not a server";

    ApiModuleInformationHandler(
        boost::optional<QByteArray> cloudSystemId,
        boost::optional<QByteArray> serverId);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const boost::optional<QByteArray> m_cloudSystemId; //< what to report as cloud system id
    const boost::optional<QByteArray> m_serverId; //< what to report as module id; none: not a server
};

} // namespace vela::hpm
