/*
 * Reads typed fields from a JSON object and records the keys that were absent or wrong. The read()
 * overloads get the value through fetch(), directly or by way of another overload, and leave
 * through missing() or bad() when it cannot be used; the target is written only when a value is
 * accepted. Both lists only grow, so a context should serve a single record.
 */
#include "platform/utils/json/kw_json_context.h"

#include <climits>
#include <cmath>

namespace vela::utils {

QString KwJsonContext::errorText() const
{
    // Wrong types are reported first, because the missed list also holds absent optional fields,
    // which are no error.
    if (!m_badFields.isEmpty())
        return QStringLiteral("field '%1' has a wrong type").arg(m_badFields.front());
    if (!m_missedFields.isEmpty())
        return QStringLiteral("field '%1' is missing").arg(m_missedFields.front());
    return QString();
}

bool KwJsonContext::fetch(const QJsonObject& object, const QString& key, QJsonValue* value)
{
    *value = object.value(key);
    return !value->isUndefined() && !value->isNull();
}

bool KwJsonContext::missing(const QString& key, Presence presence)
{
    m_missedFields.push_back(key);
    return presence == Presence::optional;
}

// Takes no Presence: a wrong type fails an optional field too.
bool KwJsonContext::bad(const QString& key)
{
    m_badFields.push_back(key);
    return false;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, QString* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    if (!json.isString())
        return bad(key);
    *value = json.toString();
    return true;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, QByteArray* value, Presence presence)
{
    QString text;
    // The string overload returns true for an absent optional field as well, leaving `text` empty.
    // This flag tells that case from a real "", which must empty the target.
    const bool wasMissing = !object.contains(key) || object.value(key).isNull();
    if (!read(object, key, &text, presence))
        return false;
    if (!wasMissing)
        *value = text.toUtf8();
    return true;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, qint64* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    if (json.isDouble())
    {
        const double number = json.toDouble();
        // Up to 2^53 = 9007199254740992 a double holds every whole number exactly. 1.5 and 1e17
        // are both refused.
        if (std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
            return bad(key);
        *value = static_cast<qint64>(number);
        return true;
    }
    // Text keeps all 64 bits, so a number beyond the range above can be given as
    // "9223372036854775807".
    if (json.isString())
    {
        bool ok = false;
        const qint64 number = json.toString().trimmed().toLongLong(&ok);
        if (!ok)
            return bad(key);
        *value = number;
        return true;
    }
    return bad(key);
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, int* value, Presence presence)
{
    // The qint64 overload returns true both for a stored number and for an absent optional field;
    // only the latter makes the list longer.
    const int missedBefore = m_missedFields.size();
    qint64 number = *value;
    if (!read(object, key, &number, presence))
        return false;
    if (m_missedFields.size() != missedBefore)
        return true; //< Optional and absent: the value stays.
    // 3000000000 passes as a qint64 but exceeds INT_MAX, so it is recorded as a wrong type.
    if (number < INT_MIN || number > INT_MAX)
        return bad(key);
    *value = static_cast<int>(number);
    return true;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, bool* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    if (!json.isBool())
        return bad(key);
    *value = json.toBool();
    return true;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, double* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    if (!json.isDouble())
        return bad(key);
    *value = json.toDouble();
    return true;
}

bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, KwUuid* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    if (!json.isString())
        return bad(key);
    const QString text = json.toString().trimmed();
    const KwUuid uuid = KwUuid::fromString(text);
    // A null id counts as unreadable text, unless the text is empty or is the null id itself in
    // one of its two forms.
    if (uuid.isNull() && !text.isEmpty()
        && text != QLatin1String("00000000-0000-0000-0000-000000000000")
        && text != QLatin1String("{00000000-0000-0000-0000-000000000000}"))
    {
        return bad(key);
    }
    // An empty string is treated like an absent field: an optional target keeps its value, a
    // required one fails.
    if (text.isEmpty())
        return missing(key, presence);
    *value = uuid;
    return true;
}

// Takes a value of any JSON type; null still counts as absent, so it is not stored.
bool KwJsonContext::read(
    const QJsonObject& object, const QString& key, QJsonValue* value, Presence presence)
{
    QJsonValue json;
    if (!fetch(object, key, &json))
        return missing(key, presence);
    *value = json;
    return true;
}

} // namespace vela::utils
