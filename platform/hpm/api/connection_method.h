#pragma once

#include <cstdint>
#include <vector>

#include <QtCore/QString>

namespace vela::hpm::api {

/** Ways a client can reach a server; combined bitwise into ConnectionMethods. */
enum ConnectionMethod: std::uint32_t
{
    noConnectionMethod = 0,
    udpHolePunching = 1,
    tcpHolePunching = 2,
    proxy = 4,
    reverseConnect = 8,
    allConnectionMethods = udpHolePunching | tcpHolePunching | proxy | reverseConnect,
};

/** A 32-bit set of ConnectionMethod bits. */
using ConnectionMethods = std::uint32_t;

/** The text word of one bit: "udpHolePunching", "tcpHolePunching", "proxy", "reverseConnect". */
QString toString(ConnectionMethod method);

/** The words of the bits set among 1, 2, 4, 8, in that order (other bits are not named). */
std::vector<QString> connectionMethodNames(ConnectionMethods methods);

/** containerString of connectionMethodNames: "{ udpHolePunching, proxy }", or "none". */
QString connectionMethodsToString(ConnectionMethods methods);

} // namespace vela::hpm::api
