/*
 * Puts an address check in front of another request handler. processRequest() first calls admit(),
 * which either lets the request through or answers it and uses up the completion handler, so after
 * a refusal there is nothing left to do. An admitted request goes to the inner handler with a
 * wrapped completion that copies the response headers across before the result is passed on.
 * admit() is static and takes all it needs as arguments, so a handler can apply the same check
 * without being wrapped.
 */
#include "access_restricted_handler.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <utility>

#include "platform/http/buffer_source.h"
#include "platform/http/http_server_connection.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::http {

AccessRestrictedHandler::AccessRestrictedHandler(
    std::shared_ptr<const AllowedNetworks> allowedNetworks,
    QString settingName,
    std::unique_ptr<vela_http::AbstractHttpRequestHandler> inner)
    :
    m_allowedNetworks(std::move(allowedNetworks)),
    m_settingName(std::move(settingName)),
    m_inner(std::move(inner))
{
}

QByteArray AccessRestrictedHandler::forbiddenBody(const QString& reason)
{
    const QJsonObject body{
        {QStringLiteral("error"), QStringLiteral("forbidden")},
        {QStringLiteral("reason"), reason},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

bool AccessRestrictedHandler::admit(
    const vela::utils::log::Tag& tag,
    const AllowedNetworks* allowedNetworks,
    const QString& settingName,
    vela_http::HttpServerConnection* connection,
    const vela_http::Request& request,
    vela_http::RequestProcessedHandler* completionHandler)
{
    const SocketAddress client = connection->clientEndpoint();
    // A null list refuses everyone, just as an empty one does.
    if (allowedNetworks && allowedNetworks->contains(client.address()))
        return true;

    VELA_INFO(tag, "Refusing %1 %2 to %3: the address is not in %4",
        request.method, request.url.path(), client, settingName);
    // The caller's handler is emptied before the call, so the caller cannot answer the same
    // request a second time.
    auto handler = std::exchange(*completionHandler, nullptr);
    handler(vela_http::RequestResult(
        kForbidden,
        std::make_unique<vela_http::BufferSource>(
            "application/json",
            forbiddenBody(QStringLiteral("client address %1 is not in %2")
                .arg(client.address().toString(), settingName)))));
    return false;
}

void AccessRestrictedHandler::processRequest(
    vela_http::HttpServerConnection* connection,
    vela::utils::stree::ResourceContainer authInfo,
    vela_http::Request request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler completionHandler)
{
    if (!admit(vela::utils::log::Tag(this), m_allowedNetworks.get(), m_settingName, connection, request,
        &completionHandler))
    {
        return;
    }

    // The path parameters were set on this outer handler, so the inner one would not have them
    // without this copy.
    m_inner->setRequestPathParams(requestPathParams());
    // The connection reads the answer's extra headers from this handler: take the inner one's.
    m_inner->handleRequest(
        connection, std::move(authInfo), std::move(request),
        [inner = m_inner.get(), response, completionHandler = std::move(completionHandler)](
            vela_http::RequestResult result) mutable
        {
            // Must come before completionHandler(), which hands the answer over. `inner` is a
            // plain pointer into this handler, so this handler has to live until the inner one
            // completes.
            response->headers = inner->response()->headers;
            completionHandler(std::move(result));
        });
}

} // namespace vela::hpm::http
