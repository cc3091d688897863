/*
 * Carries a session id and an outcome code as two STUN attributes, the code travelling as a signed
 * 32-bit number. Parsing works on a temporary, so this object changes only on success.
 */
#include "platform/hpm/api/connection_result_request.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ConnectionResultRequest::serializeAttributes(vela::stun::Message* message) const
{
    writeString(message, connectSessionIdAttribute, connectSessionId);
    writeInt(message, natTraversalResultCodeAttribute, static_cast<std::int32_t>(resultCode));
}

bool ConnectionResultRequest::parseAttributes(const vela::stun::Message& message)
{
    ConnectionResultRequest parsed;
    std::int32_t resultCode = 0;
    if (!readString(message, connectSessionIdAttribute, &parsed.connectSessionId)
        || !readOptionalInt(message, natTraversalResultCodeAttribute, 0, &resultCode))
    {
        return false;
    }
    // The number is not checked against the known codes: 42 is kept as it came, and toString()
    // shows it as "unknown(42)".
    parsed.resultCode = static_cast<NatTraversalResultCode>(resultCode);
    *this = std::move(parsed);
    return true;
}

bool ConnectionResultRequest::operator==(const ConnectionResultRequest& other) const
{
    return connectSessionId == other.connectSessionId
        && resultCode == other.resultCode;
}

} // namespace vela::hpm::api
