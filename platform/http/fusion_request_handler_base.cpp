/*
 * Chooses the output format of a request and finishes the request with a status and an optional
 * body. getDataFormat lets the "format" query item decide before the Accept header, and either
 * stores the format in the handler or fills the caller's error result. completeRequest then passes
 * the result to the completion handler.
 */
#include "platform/http/fusion_request_handler_base.h"

#include <QtCore/QUrlQuery>

namespace vela_http {

QString toString(DataFormat /*format*/)
{
    return QStringLiteral("json");
}

QByteArray serializationFormatToHttpContentType(DataFormat /*format*/)
{
    return "application/json";
}

namespace {

boost::optional<DataFormat> formatFromName(const QString& name)
{
    if (name.compare(QLatin1String("json"), Qt::CaseInsensitive) == 0)
        return DataFormat::json;
    return boost::none;
}

/** Whether one media range of an Accept header ("type/subtype;q=0.5") admits JSON. */
bool acceptsJson(const QByteArray& mediaRange)
{
    const QList<QByteArray> parts = mediaRange.split(';');
    const QByteArray type = parts.front().trimmed().toLower();
    for (int i = 1; i < parts.size(); ++i)
    {
        const QByteArray parameter = parts[i].trimmed().toLower();
        if (parameter.startsWith("q="))
        {
            bool ok = false;
            const double quality = parameter.mid(2).toDouble(&ok);
            // Only a weight of zero or less excludes the range: "application/json;q=0" is refused,
            // while "q=0.1" counts as much as "q=1". A weight that isn't a number is ignored.
            if (ok && quality <= 0)
                return false;
        }
    }
    return type == "application/json" || type == "application/*" || type == "*/*";
}

} // namespace

boost::optional<DataFormat> FusionRequestHandlerBase::getDataFormat(
    const Request& request, FusionRequestResult* errorResult)
{
    const QUrlQuery query(request.url);
    if (query.hasQueryItem(QStringLiteral("format")))
    {
        const QString name = query.queryItemValue(QStringLiteral("format"), QUrl::FullyDecoded);
        // Once the item is present the Accept header is not consulted, even if the name is
        // unknown.
        if (const auto format = formatFromName(name))
            return m_outputDataFormat = *format;
        *errorResult = FusionRequestResult(
            FusionRequestErrorClass::notAcceptable,
            QStringLiteral("Unsupported output format '%1'").arg(name));
        return boost::none;
    }

    const QByteArray accept = getHeaderValue(request.headers, "Accept").trimmed();
    if (accept.isEmpty())
        return m_outputDataFormat = DataFormat::json;

    for (const QByteArray& range: accept.split(','))
    {
        if (acceptsJson(range))
            return m_outputDataFormat = DataFormat::json;
    }
    *errorResult = FusionRequestResult(
        FusionRequestErrorClass::notAcceptable,
        QStringLiteral("No supported output format in Accept '%1'").arg(QString::fromUtf8(accept)));
    return boost::none;
}

void FusionRequestHandlerBase::completeRequest(
    RequestProcessedHandler* completionHandler,
    int statusCode,
    std::unique_ptr<AbstractMsgBodySource> body)
{
    if (!StatusCode::isMessageBodyAllowed(statusCode))
        body.reset();
    // Moved to a local so that the function stays valid if the call releases the object that held
    // it.
    auto handler = std::move(*completionHandler);
    if (handler)
        handler(RequestResult(statusCode, std::move(body)));
}

} // namespace vela_http
