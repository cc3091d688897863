/*
 * Converts a module's self-description to a JSON object and back; both directions spell out the
 * same key texts, so a key renamed in one has to be renamed in the other.
 */
#include "platform/utils/json/kw_module_information.h"

#include "platform/utils/json/kw_json_context.h"

namespace vela::utils {

// Writes all nine fields whatever they hold, so an empty cloudSystemId goes out as an empty string
// instead of being left out. QJsonObject keeps its keys sorted, so the order of the inserts does
// not show in the output.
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
    using Presence = KwJsonContext::Presence;
    return KwJsonContext::readRecord<KwModuleInformation>(value, errorText,
        [](KwJsonContext& context, const QJsonObject& object, KwModuleInformation* record)
        {
            // The && chain stops at the first read that gives false, and that result goes back to
            // readRecord(). Only id is required: {"name": "office"} is refused at this first read,
            // before name is looked at.
            return context.read(object, QStringLiteral("id"), &record->id, Presence::required)
                && context.read(object, QStringLiteral("cloudSystemId"), &record->cloudSystemId, Presence::optional)
                && context.read(object, QStringLiteral("type"), &record->type, Presence::optional)
                && context.read(object, QStringLiteral("name"), &record->name, Presence::optional)
                && context.read(object, QStringLiteral("version"), &record->version, Presence::optional)
                && context.read(object, QStringLiteral("systemName"), &record->systemName, Presence::optional)
                && context.read(object, QStringLiteral("protoVersion"), &record->protoVersion, Presence::optional)
                && context.read(object, QStringLiteral("sslAllowed"), &record->sslAllowed, Presence::optional)
                && context.read(object, QStringLiteral("runtimeId"), &record->runtimeId, Presence::optional);
        });
}

} // namespace vela::utils
