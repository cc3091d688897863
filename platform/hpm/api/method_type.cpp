/*
 * Turns method numbers into readable names. methodName() accepts any integer, handles the binding
 * method itself and passes known mediator methods to toString(); the rest become hexadecimal text.
 */
#include "platform/hpm/api/method_type.h"

#include "platform/stun/header.h"

namespace vela::hpm::api {

QString toString(MethodType method)
{
    switch (method)
    {
        case MethodType::ping: return QStringLiteral("ping");
        case MethodType::bind: return QStringLiteral("bind");
        case MethodType::listen: return QStringLiteral("listen");
        case MethodType::connectionAck: return QStringLiteral("connectionAck");
        case MethodType::resolveDomain: return QStringLiteral("resolveDomain");
        case MethodType::resolvePeer: return QStringLiteral("resolvePeer");
        case MethodType::connect: return QStringLiteral("connect");
        case MethodType::connectionResult: return QStringLiteral("connectionResult");
        case MethodType::udpHolePunchingSyn: return QStringLiteral("udpHolePunchingSyn");
        case MethodType::tunnelConnectionChosen: return QStringLiteral("tunnelConnectionChosen");
        case MethodType::clientBind: return QStringLiteral("clientBind");
        case MethodType::getConnectionState: return QStringLiteral("getConnectionState");
        case MethodType::connectionRequested: return QStringLiteral("connectionRequested");
    }
    // Reached by values cast from a number that has no enumerator. The switch has no default
    // branch.
    return QStringLiteral("0x%1").arg(static_cast<int>(method), 0, 16);
}

QString methodName(int method)
{
    if (method == vela::stun::kBindingMethod)
        return QStringLiteral("binding");
    // The mediator methods run without a gap from 0x50 to 0x5B, with 0xF0 standing apart. A method
    // added after getConnectionState needs this test extended too, or its number is printed
    // instead of its name: 0x5C gives "0x5c".
    if ((method >= toInt(MethodType::ping) && method <= toInt(MethodType::getConnectionState))
        || method == toInt(MethodType::connectionRequested))
    {
        return toString(static_cast<MethodType>(method));
    }
    return QStringLiteral("0x%1").arg(method, 0, 16);
}

} // namespace vela::hpm::api
