/*
 * Converts a ping answer to a JSON object and back, with one insert and one read per field that
 * must agree on the key text.
 */
#include "platform/utils/json/kw_ping_reply.h"

#include "platform/utils/json/kw_json_context.h"

namespace vela::utils {

QJsonObject KwPingReply::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("moduleGuid"), moduleGuid.toString());
    object.insert(QStringLiteral("localSystemId"), localSystemId.toString());
    // Goes out as a JSON number. A reader that holds numbers as doubles still gets millisecond
    // stamps exactly, as they stay far below 2^53.
    object.insert(QStringLiteral("sysIdTime"), sysIdTime);
    object.insert(QStringLiteral("tranLogTime"), tranLogTime);
    return object;
}

boost::optional<KwPingReply> KwPingReply::fromJson(const QJsonValue& value, QString* errorText)
{
    using Presence = KwJsonContext::Presence;
    return KwJsonContext::readRecord<KwPingReply>(value, errorText,
        [](KwJsonContext& context, const QJsonObject& object, KwPingReply* record)
        {
            // Required and read first, so without it the chain ends before the optional fields.
            return context.read(object, QStringLiteral("moduleGuid"), &record->moduleGuid, Presence::required)
                && context.read(object, QStringLiteral("localSystemId"), &record->localSystemId, Presence::optional)
                && context.read(object, QStringLiteral("sysIdTime"), &record->sysIdTime, Presence::optional)
                && context.read(object, QStringLiteral("tranLogTime"), &record->tranLogTime, Presence::optional);
        });
}

} // namespace vela::utils
