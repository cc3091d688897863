/*
 * Turns a JSON document into system records. parse() checks the size and the syntax and finds the
 * array, then parseRecord() checks and converts one element at a time. The first failure stops the
 * work and leaves its reason in errorText; the caller's list is replaced only after the last
 * record has passed.
 */
#include "platform/cdb/system_list_parser.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>

namespace vela::cdb::api {

namespace {

// Checks all three members before the first write to out, so a refused record leaves it unchanged.
// The index in the messages counts from zero.
bool parseRecord(const QJsonValue& value, int index, SystemData* out, QString* errorText)
{
    if (!value.isObject())
    {
        *errorText = QStringLiteral("record %1 is not an object").arg(index);
        return false;
    }
    const QJsonObject record = value.toObject();

    const QJsonValue id = record.value(QLatin1String("id"));
    if (!id.isString() || id.toString().isEmpty())
    {
        *errorText = QStringLiteral("record %1: \"id\" must be a non-empty string").arg(index);
        return false;
    }
    const QJsonValue authKey = record.value(QLatin1String("authKey"));
    if (!authKey.isString() || authKey.toString().isEmpty())
    {
        *errorText = QStringLiteral("record %1 (system %2): \"authKey\" must be a non-empty string")
            .arg(index).arg(id.toString());
        return false;
    }
    const QJsonValue mediatorEnabled = record.value(QLatin1String("mediatorEnabled"));
    // An absent member is undefined and passes, to become false below. An explicit null is neither
    // undefined nor a boolean, so it refuses the record.
    if (!mediatorEnabled.isUndefined() && !mediatorEnabled.isBool())
    {
        *errorText = QStringLiteral("record %1 (system %2): \"mediatorEnabled\" must be a boolean")
            .arg(index).arg(id.toString());
        return false;
    }

    out->id = id.toString().toStdString();
    out->authKey = authKey.toString().toStdString();
    out->mediatorEnabled = mediatorEnabled.toBool(false);
    return true;
}

} // namespace

bool SystemListParser::parse(const QByteArray& json, std::vector<SystemData>* systems, QString* errorText)
{
    if (json.size() > kMaxDocumentSize)
    {
        *errorText = QStringLiteral("the document is bigger than %1 bytes").arg(kMaxDocumentSize);
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
        *errorText = QStringLiteral("bad JSON at offset %1: %2")
            .arg(parseError.offset).arg(parseError.errorString());
        return false;
    }

    QJsonArray records;
    if (document.isArray())
    {
        records = document.array();
    }
    else
    {
        // A missing name gives an undefined value, which is not an array, so "{}" is refused here
        // while an empty "systems" array is a valid list of no systems.
        const QJsonValue list = document.object().value(QLatin1String("systems"));
        if (!list.isArray())
        {
            *errorText = QStringLiteral("the document has no \"systems\" array");
            return false;
        }
        records = list.toArray();
    }

    std::vector<SystemData> parsed;
    parsed.reserve((std::size_t) records.size());
    for (int i = 0; i < records.size(); ++i)
    {
        SystemData record;
        if (!parseRecord(records.at(i), i, &record, errorText))
            return false;
        parsed.push_back(std::move(record));
    }
    *systems = std::move(parsed);
    return true;
}

} // namespace vela::cdb::api
