/*
 * Renders one registry entry as a readable line, leaving out flags that are off and lists that are
 * empty.
 */
#include "listening_peer_data.h"

#include "platform/utils/container_string.h"

namespace vela::hpm {

QString ListeningPeerData::toString() const
{
    std::vector<QString> parts;
    if (isLocal)
        parts.push_back(QStringLiteral("local"));
    if (isListening)
        parts.push_back(QStringLiteral("listening"));
    if (!endpoints.empty())
        parts.push_back(QStringLiteral("endpoints=%1").arg(utils::containerString(endpoints)));
    if (connectionMethods != 0)
    {
        parts.push_back(QStringLiteral("methods=%1").arg(
            utils::containerString(api::connectionMethodNames(connectionMethods))));
    }
    // Both arguments go into one arg() call, so a "%2" inside the host name is not taken for a
    // placeholder.
    return QStringLiteral("%1<%2>").arg(QString::fromUtf8(hostName), utils::containerString(parts));
}

} // namespace vela::hpm
