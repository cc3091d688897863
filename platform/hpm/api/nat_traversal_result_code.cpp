/*
 * Maps outcome codes to names and back through one shared table, so both directions agree. Each
 * lookup is a linear scan.
 */
#include "platform/hpm/api/nat_traversal_result_code.h"

#include <array>
#include <utility>

namespace vela::hpm::api {

namespace {

// The size is part of the type: a twelfth entry will not compile until 11 is raised. A code
// missing from the table prints as unknown and cannot be read back.
constexpr std::array<std::pair<NatTraversalResultCode, const char*>, 11> kNames{{
    {NatTraversalResultCode::ok, "ok"},
    {NatTraversalResultCode::mediatorReportedError, "mediatorReportedError"},
    {NatTraversalResultCode::noResponseFromMediator, "noResponseFromMediator"},
    {NatTraversalResultCode::targetPeerHasNoUdpAddress, "targetPeerHasNoUdpAddress"},
    {NatTraversalResultCode::noSynFromTargetPeer, "noSynFromTargetPeer"},
    {NatTraversalResultCode::udtConnectFailed, "udtConnectFailed"},
    {NatTraversalResultCode::tcpConnectFailed, "tcpConnectFailed"},
    {NatTraversalResultCode::endpointVerificationFailure, "endpointVerificationFailure"},
    {NatTraversalResultCode::errorConnectingToRelay, "errorConnectingToRelay"},
    {NatTraversalResultCode::noSuitableMethod, "noSuitableMethod"},
    {NatTraversalResultCode::timedOut, "timedOut"},
}};

} // namespace

QString toString(NatTraversalResultCode code)
{
    for (const auto& [value, name]: kNames)
    {
        if (value == code)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("unknown(%1)").arg(static_cast<int>(code));
}

// The match is exact, including case. Text such as "unknown(42)" is not in the table and gives
// false, and `code` is then left untouched.
bool fromString(const QString& text, NatTraversalResultCode* code)
{
    for (const auto& [value, name]: kNames)
    {
        if (text == QLatin1String(name))
        {
            *code = value;
            return true;
        }
    }
    return false;
}

} // namespace vela::hpm::api
