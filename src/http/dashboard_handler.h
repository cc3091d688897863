#pragma once

#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/http/abstract_http_request_handler.h"
#include "src/http/allowed_networks.h"

namespace vela::hpm::http {

/**
 * GET /mediator/dashboard and its files: the live status page, its style sheet, its script and
 * Chart.js, all built into the library as Qt resources, so that the browser asks nothing of
 * anyone but the mediator (a Content-Security-Policy of 'self' says so too). Served only to
 * clients in http/reportAllowedNetworks.
 */
class DashboardHandler: public vela_http::AbstractHttpRequestHandler
{
public:
    static constexpr char kHandlerPath[] = "/mediator/dashboard";

    /** One file served: its path, its content type and its bytes. */
    struct File
    {
        QByteArray contentType;
        QByteArray body;
    };

    struct Files
    {
        std::shared_ptr<const AllowedNetworks> allowedNetworks;
        QString settingName; //< of the network rule, for the refusals
        std::map<QString, File> byPath; //< request path -> file
    };

    /**
     * The page (at kHandlerPath) and its files (below kHandlerPath + "/"), read from the
     * resources. A resource that cannot be read is logged as an error and left out (404).
     */
    static std::map<QString, File> loadFiles();

    DashboardHandler(std::shared_ptr<const Files> files, QString path);

protected:
    void processRequest(
        vela_http::HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        vela_http::Request request,
        vela_http::Response* response,
        vela_http::RequestProcessedHandler completionHandler) override;

private:
    const std::shared_ptr<const Files> m_files; //< shared by the handlers of a server
    const QString m_path; //< the path this handler serves
};

} // namespace vela::hpm::http
