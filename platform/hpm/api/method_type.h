#pragma once

#include <QtCore/QString>

namespace vela::hpm::api {

/** STUN methods of the mediator protocol. */
enum class MethodType: int
{
    ping = 0x50,
    bind = 0x51,
    listen = 0x52,
    connectionAck = 0x53,
    resolveDomain = 0x54,
    resolvePeer = 0x55,
    connect = 0x56,
    connectionResult = 0x57,
    udpHolePunchingSyn = 0x58,
    tunnelConnectionChosen = 0x59,
    clientBind = 0x5A,
    getConnectionState = 0x5B,
    connectionRequested = 0xF0,
};

constexpr int toInt(MethodType method) { return static_cast<int>(method); }

/** "ping", "bind", ..., "connectionRequested". */
QString toString(MethodType method);

/** The name of a mediator method, "binding" for 1, or the number in hex ("0x7f") otherwise. */
QString methodName(int method);

} // namespace vela::hpm::api
