#pragma once

#include <cstdint>

#include <QtCore/QString>

namespace vela::hpm::api {

/** How a client's connection attempt ended, as it reports it in connectionResult. */
enum class NatTraversalResultCode: std::int32_t
{
    ok = 0,
    mediatorReportedError = 1, //< the mediator answered connect with an error
    noResponseFromMediator = 2, //< the connect request got no answer
    targetPeerHasNoUdpAddress = 3, //< the server reported no UDP endpoint
    noSynFromTargetPeer = 4, //< hole punching: nothing came from the server
    udtConnectFailed = 5, //< the UDT rendezvous did not complete
    tcpConnectFailed = 6, //< direct or reverse TCP connection failed
    endpointVerificationFailure = 7, //< the peer reached was not the server asked for
    errorConnectingToRelay = 8, //< the traffic relay could not be reached
    noSuitableMethod = 9, //< client and server share no connection method
    timedOut = 10, //< the attempt ran out of time
};

/** The name of the value ("ok", "udtConnectFailed", ...); unknown values give "unknown(%1)". */
QString toString(NatTraversalResultCode code);

/** Reads a name written by toString(); false for any other text. */
bool fromString(const QString& text, NatTraversalResultCode* code);

} // namespace vela::hpm::api
