#pragma once

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

#include "platform/http/abstract_http_request_handler.h"

namespace vela::hpm {

/**
 * "/api/ping" of an emulated server, the resource the mediator checks a server's endpoints with:
 * always 200 with a JSON REST result. When the server id to report reads as a uuid, the reply is a
 * ping reply whose moduleGuid is that uuid and whose localSystemId is the cloud system id read as
 * a uuid (the null uuid when it is unset or not one). Without a server id, or with one that is not
 * a uuid, the result carries error 3 (cantProcessRequest) and "I am not a server".
 */
class ApiPingHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kPath[] = "/api/ping";
    static constexpr char kNotAServerText[] = "I am not a server";

    ApiPingHandler(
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
    const boost::optional<QByteArray> m_cloudSystemId; //< reported as localSystemId when a uuid
    const boost::optional<QByteArray> m_serverId; //< reported as moduleGuid; none or not a uuid: not a server
};

} // namespace vela::hpm
