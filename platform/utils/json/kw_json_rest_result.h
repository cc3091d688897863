#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include "boost/optional.hpp"

namespace vela::utils {

/**
 * The envelope of a JSON REST answer:
 *
 *   {"error": 0, "errorString": "", "reply": <any JSON value>}
 *
 * "error" is 0 on success, otherwise an error number of the answering module; it is written as a
 * number and read from a number or a string holding one (older modules send "0"). "errorString" is a
 * human-readable text. "reply" is the payload; absent means null. When reading, every field is
 * optional, but the text must be a JSON object and present fields must have the right type.
 */
class KwJsonRestResult
{
public:
    enum Error: int
    {
        noError = 0,
        missingParameter = 1,
        invalidParameter = 2,
        cantProcessRequest = 3,
        forbidden = 4,
        badRequest = 5,
        internalServerError = 6,
        notImplemented = 7,
        notFound = 8,
    };

    KwJsonRestResult() = default;
    explicit KwJsonRestResult(QJsonValue reply);
    KwJsonRestResult(int error, QString errorString);

    QJsonObject toJson() const;
    QByteArray toJsonText() const;
    /** None when `text` is not a JSON object or a field has a wrong type (`errorText` says which). */
    static boost::optional<KwJsonRestResult> fromJson(
        const QByteArray& text, QString* errorText = nullptr);
    static boost::optional<KwJsonRestResult> fromJson(
        const QJsonObject& object, QString* errorText = nullptr);

    int error = noError; //< 0 on success
    QString errorString; //< the reason of a failure
    QJsonValue reply; //< the payload
};

} // namespace vela::utils

using KwJsonRestResult = vela::utils::KwJsonRestResult;
