/*
 * Names connection method bits for text output: the set is split into single bits, each is turned
 * into a word, and the words are joined into one string.
 */
#include "platform/hpm/api/connection_method.h"

#include "platform/utils/container_string.h"

namespace vela::hpm::api {

QString toString(ConnectionMethod method)
{
    switch (method)
    {
        case udpHolePunching: return QStringLiteral("udpHolePunching");
        case tcpHolePunching: return QStringLiteral("tcpHolePunching");
        case proxy: return QStringLiteral("proxy");
        case reverseConnect: return QStringLiteral("reverseConnect");
        // Takes noConnectionMethod and combined values too: allConnectionMethods is 15 and prints
        // as "0xf".
        default: return QStringLiteral("0x%1").arg(static_cast<std::uint32_t>(method), 0, 16);
    }
}

std::vector<QString> connectionMethodNames(ConnectionMethods methods)
{
    std::vector<QString> names;
    // The list fixes the output order; a new method must be added here to be named.
    for (const ConnectionMethod method: {udpHolePunching, tcpHolePunching, proxy, reverseConnect})
    {
        if ((methods & method) != 0)
            names.push_back(toString(method));
    }
    return names;
}

QString connectionMethodsToString(ConnectionMethods methods)
{
    return vela::utils::containerString(connectionMethodNames(methods));
}

} // namespace vela::hpm::api
