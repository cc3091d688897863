#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "boost/optional.hpp"

namespace vela_http {

/** Why a fusion request failed, and the HTTP status that goes with it. */
enum class FusionRequestErrorClass
{
    noError = 0, //< 200
    badRequest, //< 400
    unauthorized, //< 401
    forbidden, //< 403
    notFound, //< 404
    notAcceptable, //< 406: no output format the client accepts
    internalError, //< 500
    serviceUnavailable, //< 503
};

QString toString(FusionRequestErrorClass value);
boost::optional<FusionRequestErrorClass> fusionRequestErrorClassFromString(const QString& text);

/**
 * The outcome of a request served by a fusion handler. Its JSON form, the body of every error
 * answer of a fusion handler:
 *
 *   {"errorClass": "notAcceptable", "errorText": "No supported output format in Accept 'text/xml'"}
 *
 * errorClass is one of the names of FusionRequestErrorClass ("noError", "badRequest",
 * "unauthorized", "forbidden", "notFound", "notAcceptable", "internalError", "serviceUnavailable").
 */
class FusionRequestResult
{
public:
    FusionRequestResult() = default;
    FusionRequestResult(FusionRequestErrorClass errorClass, QString errorText);

    bool isSuccess() const { return errorClass == FusionRequestErrorClass::noError; }
    /** The HTTP status code of the answer. An explicit httpStatusCode overrides the class's. */
    int httpStatusCode() const;

    QJsonObject toJson() const;
    QByteArray toJsonText() const;
    static boost::optional<FusionRequestResult> fromJson(const QJsonObject& object);

    FusionRequestErrorClass errorClass = FusionRequestErrorClass::noError; //< success or the kind of failure
    QString errorText; //< a human-readable reason (empty on success)
    boost::optional<int> statusCodeOverride; //< a status other than the class's (e.g. 201 for success)
};

} // namespace vela_http
