/*
 * Converts a result with the fields error, errorString and reply to JSON and back. The fromJson()
 * for text parses it and checks that the root is an object, then hands that object to the other
 * overload, which reads the fields through a KwJsonContext.
 */
#include "platform/utils/json/kw_json_rest_result.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include "platform/utils/json/kw_json_context.h"

namespace vela::utils {

KwJsonRestResult::KwJsonRestResult(QJsonValue reply):
    reply(std::move(reply))
{
}

KwJsonRestResult::KwJsonRestResult(int error, QString errorString):
    error(error),
    errorString(std::move(errorString))
{
}

QJsonObject KwJsonRestResult::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("error"), error);
    object.insert(QStringLiteral("errorString"), errorString);
    // Inserting an undefined value would make QJsonObject drop the key; null keeps "reply" in the
    // output.
    object.insert(QStringLiteral("reply"), reply.isUndefined() ? QJsonValue() : reply);
    return object;
}

QByteArray KwJsonRestResult::toJsonText() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

boost::optional<KwJsonRestResult> KwJsonRestResult::fromJson(
    const QByteArray& text, QString* errorText)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // "[1]" parses without an error but is no object, so both tests are needed, each with its own
    // error text.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
    {
        if (errorText)
        {
            *errorText = parseError.error != QJsonParseError::NoError
                ? parseError.errorString() : QStringLiteral("not a JSON object");
        }
        return boost::none;
    }
    return fromJson(document.object(), errorText);
}

boost::optional<KwJsonRestResult> KwJsonRestResult::fromJson(
    const QJsonObject& object, QString* errorText)
{
    KwJsonContext context;
    KwJsonRestResult result;
    // With every field optional, "{}" is accepted and leaves the initial values. Only a wrong type
    // can fail, and it stops the chain, so errorText() names that field.
    const bool ok =
        context.read(object, QStringLiteral("error"), &result.error, KwJsonContext::Presence::optional)
        && context.read(object, QStringLiteral("errorString"), &result.errorString,
            KwJsonContext::Presence::optional)
        && context.read(object, QStringLiteral("reply"), &result.reply,
            KwJsonContext::Presence::optional);
    if (!ok)
    {
        if (errorText)
            *errorText = context.errorText();
        return boost::none;
    }
    return result;
}

} // namespace vela::utils
