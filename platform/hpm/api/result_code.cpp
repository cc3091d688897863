/*
 * Converts result codes to names and back through one shared table, and to STUN error numbers
 * through a separate switch.
 */
#include "platform/hpm/api/result_code.h"

#include <array>
#include <utility>

namespace vela::hpm::api {

namespace {

// One entry for each enumerator, 13 in all; a new code needs an entry and a larger size here, or
// toString() gives its number and fromString() refuses its name.
constexpr std::array<std::pair<ResultCode, const char*>, 13> kNames{{
    {ResultCode::ok, "ok"},
    {ResultCode::networkError, "networkError"},
    {ResultCode::responseParseError, "responseParseError"},
    {ResultCode::notAuthorized, "notAuthorized"},
    {ResultCode::badRequest, "badRequest"},
    {ResultCode::notFound, "notFound"},
    {ResultCode::otherLogicError, "otherLogicError"},
    {ResultCode::notImplemented, "notImplemented"},
    {ResultCode::noEndpoints, "noEndpoints"},
    {ResultCode::timedOut, "timedOut"},
    {ResultCode::serverConnectionClosed, "serverConnectionClosed"},
    {ResultCode::noReplyFromServer, "noReplyFromServer"},
    {ResultCode::badTransport, "badTransport"},
}};

} // namespace

QString toString(ResultCode code)
{
    for (const auto& [value, name]: kNames)
    {
        if (value == code)
            return QString::fromLatin1(name);
    }
    // A value outside the table, say 42, becomes "42", which fromString() does not read back.
    return QString::number(static_cast<int>(code));
}

bool fromString(const QString& text, ResultCode* code)
{
    for (const auto& [value, name]: kNames)
    {
        // The match is exact and case-sensitive: "ok" is found, "OK" is not, and then `*code`
        // keeps its value.
        if (text == QLatin1String(name))
        {
            *code = value;
            return true;
        }
    }
    return false;
}

int resultCodeToStunErrorCode(ResultCode code)
{
    switch (code)
    {
        case ResultCode::ok: return 0;
        case ResultCode::badRequest:
        case ResultCode::badTransport:
            return 400;
        case ResultCode::notAuthorized: return 401;
        case ResultCode::notFound:
        case ResultCode::noEndpoints:
            return 404;
        case ResultCode::timedOut: return 408;
        case ResultCode::notImplemented: return 501;
        case ResultCode::serverConnectionClosed: return 503;
        case ResultCode::noReplyFromServer: return 504;
        case ResultCode::networkError:
        case ResultCode::responseParseError:
        case ResultCode::otherLogicError:
            return 500;
    }
    // Reached by a value that matches no enumerator, such as an integer cast to the enum.
    return 500;
}

} // namespace vela::hpm::api
