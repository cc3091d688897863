/*
 * Describes the outcome of a request as an error class with a text, and converts it to an HTTP
 * status and to or from JSON. One table supplies the names and statuses, so a name written by
 * toJson is one that fromJson accepts.
 */
#include "platform/http/fusion_request_result.h"

#include <QtCore/QJsonDocument>

#include "platform/http/http_types.h"

namespace vela_http {

namespace {

struct ErrorClassInfo
{
    FusionRequestErrorClass value;
    const char* name;
    int httpStatus;
};

// The position of a row matters: info() refers to internalError by index 6, so a row inserted
// before it requires changing that index.
const ErrorClassInfo kErrorClasses[] = {
    {FusionRequestErrorClass::noError, "noError", StatusCode::ok},
    {FusionRequestErrorClass::badRequest, "badRequest", StatusCode::badRequest},
    {FusionRequestErrorClass::unauthorized, "unauthorized", StatusCode::unauthorized},
    {FusionRequestErrorClass::forbidden, "forbidden", StatusCode::forbidden},
    {FusionRequestErrorClass::notFound, "notFound", StatusCode::notFound},
    {FusionRequestErrorClass::notAcceptable, "notAcceptable", StatusCode::notAcceptable},
    {FusionRequestErrorClass::internalError, "internalError", StatusCode::internalServerError},
    {FusionRequestErrorClass::serviceUnavailable, "serviceUnavailable", StatusCode::serviceUnavailable},
};

// A value without a row, such as one cast from an unknown number, is treated as internalError.
const ErrorClassInfo& info(FusionRequestErrorClass value)
{
    for (const auto& item: kErrorClasses)
    {
        if (item.value == value)
            return item;
    }
    return kErrorClasses[6]; //< internalError
}

} // namespace

QString toString(FusionRequestErrorClass value)
{
    return QString::fromLatin1(info(value).name);
}

// The comparison is exact and case-sensitive: "notFound" is recognised, "notfound" gives none.
boost::optional<FusionRequestErrorClass> fusionRequestErrorClassFromString(const QString& text)
{
    for (const auto& item: kErrorClasses)
    {
        if (text == QLatin1String(item.name))
            return item.value;
    }
    return boost::none;
}

FusionRequestResult::FusionRequestResult(FusionRequestErrorClass errorClass, QString errorText):
    errorClass(errorClass),
    errorText(std::move(errorText))
{
}

int FusionRequestResult::httpStatusCode() const
{
    // An override wins over the table; without one, notFound gives 404.
    return statusCodeOverride ? *statusCodeOverride : info(errorClass).httpStatus;
}

QJsonObject FusionRequestResult::toJson() const
{
    // The status override is not written, so it is lost when the result is read back with
    // fromJson.
    QJsonObject object;
    object.insert(QStringLiteral("errorClass"), toString(errorClass));
    object.insert(QStringLiteral("errorText"), errorText);
    return object;
}

QByteArray FusionRequestResult::toJsonText() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

boost::optional<FusionRequestResult> FusionRequestResult::fromJson(const QJsonObject& object)
{
    // A missing or non-string value reads as an empty string, which matches no row, so none is
    // returned. A missing errorText is accepted as an empty text.
    const auto errorClass =
        fusionRequestErrorClassFromString(object.value(QStringLiteral("errorClass")).toString());
    if (!errorClass)
        return boost::none;
    return FusionRequestResult(*errorClass, object.value(QStringLiteral("errorText")).toString());
}

} // namespace vela_http
