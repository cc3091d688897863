/*
 * Builds the JSON answers of the HTTP handlers: errorAnswer() wraps its two strings in an object
 * for jsonAnswer(), and admitGetOnly() uses errorAnswer() to turn away methods other than GET and
 * HEAD.
 */
#include "src/http/json_answer.h"

#include <utility>

#include <QtCore/QJsonDocument>

#include "platform/http/buffer_source.h"

namespace vela::hpm::http {

namespace {

constexpr int kMethodNotAllowed = 405;

} // namespace

vela_http::RequestResult jsonAnswer(int statusCode, const QJsonObject& body)
{
    return vela_http::RequestResult(
        statusCode,
        std::make_unique<vela_http::BufferSource>(
            "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

vela_http::RequestResult errorAnswer(int statusCode, const QString& error, const QString& reason)
{
    return jsonAnswer(statusCode, QJsonObject{
        {QStringLiteral("error"), error},
        {QStringLiteral("reason"), reason},
    });
}

bool admitGetOnly(
    const vela_http::Request& request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler* completionHandler)
{
    if (request.method == vela_http::Method::kGet || request.method == vela_http::Method::kHead)
        return true;
    vela_http::insertOrReplaceHeader(&response->headers, "Allow", "GET, HEAD");
    // Taken out before the call, so the caller's handler is already empty when the answer goes
    // out; a caller that gets false must return without answering.
    auto handler = std::exchange(*completionHandler, nullptr);
    // The method comes from the client, so at most 32 bytes of it are repeated.
    handler(errorAnswer(kMethodNotAllowed, QStringLiteral("methodNotAllowed"),
        QStringLiteral("%1 is not served here; use GET").arg(QString::fromLatin1(request.method.left(32)))));
    return false;
}

} // namespace vela::hpm::http
