/*
 * Converts the listen answer to and from STUN attributes, leaving out optional values that are not
 * set. Parsing gathers everything in a temporary and replaces this object at the end.
 */
#include "platform/hpm/api/listen_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ListenResponse::serializeAttributes(vela::stun::Message* message) const
{
    if (keepAliveOptions)
        writeKeepAliveOptions(message, keepAliveOptionsAttribute, *keepAliveOptions);
    // Written even when no option is set, while the reader also accepts a message without it and
    // takes 0.
    writeUint(message, cloudConnectOptionsAttribute, cloudConnectOptions.toUint32());
    if (trafficRelayUrl)
        writeString(message, trafficRelayUrlAttribute, *trafficRelayUrl);
}

bool ListenResponse::parseAttributes(const vela::stun::Message& message)
{
    ListenResponse parsed;
    std::uint32_t cloudConnectOptions = 0;
    if (!readOptionalKeepAliveOptions(message, keepAliveOptionsAttribute, &parsed.keepAliveOptions)
        || !readOptionalUint(message, cloudConnectOptionsAttribute, 0, &cloudConnectOptions)
        || !readOptionalString(message, trafficRelayUrlAttribute, &parsed.trafficRelayUrl))
    {
        return false;
    }
    // The options travel as one 32-bit number, so they are read into a plain integer and converted
    // after the reads have succeeded.
    parsed.cloudConnectOptions = CloudConnectOptions::fromUint32(cloudConnectOptions);
    *this = std::move(parsed);
    return true;
}

bool ListenResponse::operator==(const ListenResponse& other) const
{
    return keepAliveOptions == other.keepAliveOptions
        && cloudConnectOptions == other.cloudConnectOptions
        && trafficRelayUrl == other.trafficRelayUrl;
}

} // namespace vela::hpm::api
