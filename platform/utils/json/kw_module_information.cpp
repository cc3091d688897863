#include "platform/utils/json/kw_module_information.h"

#include "platform/utils/json/kw_json_context.h"

namespace vela::utils {

QJsonObject KwModuleInformation::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id.toString());
    object.insert(QStringLiteral("cloudSystemId"), cloudSystemId);
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("systemName"), systemName);
    object.insert(QStringLiteral("protoVersion"), protoVersion);
    object.insert(QStringLiteral("sslAllowed"), sslAllowed);
    object.insert(QStringLiteral("runtimeId"), runtimeId.toString());
    return object;
}

boost::optional<KwModuleInformation> KwModuleInformation::fromJson(
    const QJsonValue& value, QString* errorText)
{
    if (!value.isObject())
    {
        if (errorText)
            *errorText = QStringLiteral("not a JSON object");
        return boost::none;
    }
    const QJsonObject object = value.toObject();
    KwJsonContext context;
    KwModuleInformation info;
    using Presence = KwJsonContext::Presence;
    const bool ok =
        context.read(object, QStringLiteral("id"), &info.id, Presence::required)
        && context.read(object, QStringLiteral("cloudSystemId"), &info.cloudSystemId, Presence::optional)
        && context.read(object, QStringLiteral("type"), &info.type, Presence::optional)
        && context.read(object, QStringLiteral("name"), &info.name, Presence::optional)
        && context.read(object, QStringLiteral("version"), &info.version, Presence::optional)
        && context.read(object, QStringLiteral("systemName"), &info.systemName, Presence::optional)
        && context.read(object, QStringLiteral("protoVersion"), &info.protoVersion, Presence::optional)
        && context.read(object, QStringLiteral("sslAllowed"), &info.sslAllowed, Presence::optional)
        && context.read(object, QStringLiteral("runtimeId"), &info.runtimeId, Presence::optional);
    if (!ok)
    {
        if (errorText)
            *errorText = context.errorText();
        return boost::none;
    }
    return info;
}

} // namespace vela::utils
