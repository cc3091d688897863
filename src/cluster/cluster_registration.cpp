/*
 * Writes the JSON part of a registration's stored value and reads whole stored values back.
 * decode() splits off the three leading words, checks the JSON types, and then applies problem(),
 * the same limits a registration must meet to be published. encodeDetails() does not call
 * problem() itself.
 */
#include "cluster_registration.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "cluster_settings.h"

namespace vela::hpm::cluster {

namespace {

bool isValidId(const QByteArray& id)
{
    return !id.isEmpty() && id.size() <= ClusterRegistration::kMaxIdLength;
}

} // namespace

QByteArray ClusterRegistration::encodeDetails() const
{
    QJsonArray list;
    for (const QString& endpoint: endpoints)
        list.append(endpoint);
    // The ids and the instance are left out: decode() gets the ids from its caller and the
    // instance from the words before the JSON.
    QJsonObject object{
        {"v", 1},
        {"endpoints", list},
        {"listening", isListening},
        {"methods", connectionMethods},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ClusterRegistration> ClusterRegistration::decode(
    const QByteArray& systemId, const QByteArray& serverId, const QByteArray& stored)
{
    // Only the first three spaces separate, so the JSON may contain more. In "17 a:1 r {}" they
    // are at 2, 6 and 8, which gives the instance id "a:1" and JSON from position 9.
    const int firstSpace = stored.indexOf(' ');
    const int secondSpace = firstSpace < 0 ? -1 : stored.indexOf(' ', firstSpace + 1);
    const int thirdSpace = secondSpace < 0 ? -1 : stored.indexOf(' ', secondSpace + 1);
    // Refuses an empty first or third word; an empty instance id is caught by isValidInstanceId()
    // below.
    if (firstSpace <= 0 || secondSpace < 0 || thirdSpace <= secondSpace + 1)
        return std::nullopt;
    bool sinceOk = false;
    // Only checks that the word is a number; the value is not kept.
    stored.left(firstSpace).toULongLong(&sinceOk);
    if (!sinceOk)
        return std::nullopt;

    ClusterRegistration registration;
    registration.systemId = systemId;
    registration.serverId = serverId;
    registration.instanceId = QString::fromUtf8(stored.mid(firstSpace + 1, secondSpace - firstSpace - 1));
    if (!isValidInstanceId(registration.instanceId))
        return std::nullopt;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(stored.mid(thirdSpace + 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value("v").toInt() != 1 || !object.value("endpoints").isArray()
        || !object.value("listening").isBool() || !object.value("methods").isDouble())
    {
        return std::nullopt;
    }
    const QJsonArray list = object.value("endpoints").toArray();
    // Checked before the loop, so that an oversized list is not copied first.
    if (static_cast<std::size_t>(list.size()) > kMaxEndpoints)
        return std::nullopt;
    for (const QJsonValue& endpoint: list)
    {
        if (!endpoint.isString())
            return std::nullopt;
        registration.endpoints.push_back(endpoint.toString());
    }
    registration.isListening = object.value("listening").toBool();
    const double methods = object.value("methods").toDouble();
    // JSON numbers are doubles. The range comes first because casting a double that does not fit
    // an int is undefined; the last comparison then refuses fractions, as 3.5 becomes 3.
    if (methods < 0 || methods > 0xffff || methods != static_cast<int>(methods))
        return std::nullopt;
    registration.connectionMethods = static_cast<int>(methods);
    if (!registration.problem().isEmpty())
        return std::nullopt;
    return registration;
}

// Reports the first rule broken. instanceId is not covered; decode() checks it separately.
QString ClusterRegistration::problem() const
{
    if (!isValidId(systemId))
        return QString("system id of 1 to %1 bytes expected").arg(kMaxIdLength);
    if (!isValidId(serverId))
        return QString("server id of 1 to %1 bytes expected").arg(kMaxIdLength);
    if (endpoints.size() > kMaxEndpoints)
        return QString("more than %1 endpoints").arg(kMaxEndpoints);
    for (const QString& endpoint: endpoints)
    {
        // The quoted endpoint is cut to the length limit, to keep the message short.
        if (endpoint.isEmpty() || endpoint.size() > kMaxEndpointLength || endpoint.contains(' '))
            return QString("malformed endpoint \"%1\"").arg(endpoint.left(kMaxEndpointLength));
    }
    if (connectionMethods < 0 || connectionMethods > 0xffff)
        return "connection methods out of range";
    return QString();
}

bool ClusterRegistration::operator==(const ClusterRegistration& other) const
{
    return systemId == other.systemId && serverId == other.serverId
        && instanceId == other.instanceId && endpoints == other.endpoints
        && isListening == other.isListening && connectionMethods == other.connectionMethods;
}

} // namespace vela::hpm::cluster
