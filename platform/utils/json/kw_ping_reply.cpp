#include "platform/utils/json/kw_ping_reply.h"

#include "platform/utils/json/kw_json_context.h"

namespace vela::utils {

QJsonObject KwPingReply::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("moduleGuid"), moduleGuid.toString());
    object.insert(QStringLiteral("localSystemId"), localSystemId.toString());
    object.insert(QStringLiteral("sysIdTime"), sysIdTime);
    object.insert(QStringLiteral("tranLogTime"), tranLogTime);
    return object;
}

boost::optional<KwPingReply> KwPingReply::fromJson(const QJsonValue& value, QString* errorText)
{
    if (!value.isObject())
    {
        if (errorText)
            *errorText = QStringLiteral("not a JSON object");
        return boost::none;
    }
    const QJsonObject object = value.toObject();
    KwJsonContext context;
    KwPingReply reply;
    using Presence = KwJsonContext::Presence;
    const bool ok =
        context.read(object, QStringLiteral("moduleGuid"), &reply.moduleGuid, Presence::required)
        && context.read(object, QStringLiteral("localSystemId"), &reply.localSystemId, Presence::optional)
        && context.read(object, QStringLiteral("sysIdTime"), &reply.sysIdTime, Presence::optional)
        && context.read(object, QStringLiteral("tranLogTime"), &reply.tranLogTime, Presence::optional);
    if (!ok)
    {
        if (errorText)
            *errorText = context.errorText();
        return boost::none;
    }
    return reply;
}

} // namespace vela::utils
