#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include "boost/optional.hpp"
#include "platform/utils/uuid.h"

namespace vela::utils {

/**
 * What a server module answers to "GET /api/ping", as the reply of a KwJsonRestResult:
 *
 *   {"moduleGuid": "{6b7a8f0e-...}", "localSystemId": "{...}", "sysIdTime": 1700000000000,
 *    "tranLogTime": 0}
 *
 * moduleGuid (required) is the server's id, written in the braced form and read in either form;
 * localSystemId (optional, null uuid when absent) the cloud system the server belongs to;
 * sysIdTime and tranLogTime (optional, 0 when absent) the server's database stamps in milliseconds.
 */
class KwPingReply
{
public:
    QJsonObject toJson() const;
    /** None when moduleGuid is missing or not a uuid, or another field has a wrong type. */
    static boost::optional<KwPingReply> fromJson(const QJsonValue& value, QString* errorText = nullptr);

    KwUuid moduleGuid; //< the answering server's id
    KwUuid localSystemId; //< the server's cloud system
    qint64 sysIdTime = 0; //< time the system id was set, ms since the epoch
    qint64 tranLogTime = 0; //< time of the server's transaction log, ms since the epoch
};

} // namespace vela::utils

using KwPingReply = vela::utils::KwPingReply;
