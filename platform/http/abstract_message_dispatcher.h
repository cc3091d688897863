#pragma once

#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include "platform/http/abstract_http_request_handler.h"

namespace vela_http {

/** Finds the handler of a request by method and path. */
class AbstractMessageDispatcher
{
public:
    virtual ~AbstractMessageDispatcher() = default;

    /** Rewrites the url's path by the configured rules (none by default). */
    virtual void applyModRewrite(QUrl* url) const = 0;
    /** A new handler for the request, or null when none is registered. */
    virtual std::unique_ptr<AbstractHttpRequestHandler> getHandler(
        const QByteArray& method, const QString& path) const = 0;
};

} // namespace vela_http
