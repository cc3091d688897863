#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include "boost/optional.hpp"
#include "platform/utils/uuid.h"

namespace vela::utils {

/**
 * What a server module tells about itself ("GET /api/moduleInformation" reply):
 *
 *   {"id": "{...}", "cloudSystemId": "a0b1...", "type": "Server", "name": "office",
 *    "version": "5.1.0", "systemName": "home", "protoVersion": 5011, "sslAllowed": true,
 *    "runtimeId": "{...}"}
 *
 * id (required) is the module's uuid; cloudSystemId the cloud system id as text (empty when the
 * module is not in a cloud system); the others are optional and keep their defaults when absent.
 */
class KwModuleInformation
{
public:
    QJsonObject toJson() const;
    static boost::optional<KwModuleInformation> fromJson(
        const QJsonValue& value, QString* errorText = nullptr);

    KwUuid id; //< the module's id
    QString cloudSystemId; //< the module's cloud system, empty when none
    QString type; //< kind of module ("Server")
    QString name; //< display name
    QString version; //< software version text
    QString systemName; //< name of the system the module belongs to
    int protoVersion = 0; //< protocol version number
    bool sslAllowed = false; //< whether the module accepts TLS connections
    KwUuid runtimeId; //< changes on every start of the module
};

} // namespace vela::utils

using KwModuleInformation = vela::utils::KwModuleInformation;
