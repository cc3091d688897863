#pragma once

#include <memory>

#include <QtCore/QString>

#include "platform/http/abstract_http_request_handler.h"
#include "platform/utils/log/log.h"
#include "src/http/allowed_networks.h"

namespace vela::hpm::http {

/**
 * Serves a request with `inner` only when the client's address is in `allowedNetworks`; any other
 * client gets 403 with the JSON body {"error":"forbidden","reason":"..."} and `inner` never runs.
 * `settingName` names the setting in the reason and the log line ("http/reportAllowedNetworks").
 */
class AccessRestrictedHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr int kForbidden = 403;

    AccessRestrictedHandler(
        std::shared_ptr<const AllowedNetworks> allowedNetworks,
        QString settingName,
        std::unique_ptr<vela_http::AbstractHttpRequestHandler> inner);

    /** The body of the refusal. */
    static QByteArray forbiddenBody(const QString& reason);

    /**
     * The rule itself, for handlers that apply it on their own: true when the client of
     * `connection` is in `allowedNetworks`; otherwise the request is answered 403 through
     * `completionHandler` (which is then empty), an info line is logged with `tag`, and false.
     */
    static bool admit(
        const vela::utils::log::Tag& tag,
        const AllowedNetworks* allowedNetworks,
        const QString& settingName,
        vela_http::HttpServerConnection* connection,
        const vela_http::Request& request,
        vela_http::RequestProcessedHandler* completionHandler);

protected:
    virtual void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const AllowedNetworks> m_allowedNetworks; //< shared by the handlers of a server
    const QString m_settingName;
    const std::unique_ptr<vela_http::AbstractHttpRequestHandler> m_inner; //< owned, runs at most once
};

} // namespace vela::hpm::http
