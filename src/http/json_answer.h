#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "platform/http/http_types.h"
#include "platform/http/request_result.h"

namespace vela::hpm::http {

/** An answer with `body` as compact JSON ("application/json"). */
vela_http::RequestResult jsonAnswer(int statusCode, const QJsonObject& body);

/** An error answer {"error":"<error>","reason":"<reason>"}, the form of the report's refusals. */
vela_http::RequestResult errorAnswer(int statusCode, const QString& error, const QString& reason);

/**
 * Whether the request's method is GET or HEAD; otherwise answers 405 with "Allow: GET, HEAD"
 * (put into `response`) through `completionHandler`, which is then empty.
 */
bool admitGetOnly(
    const vela_http::Request& request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler* completionHandler);

} // namespace vela::hpm::http
