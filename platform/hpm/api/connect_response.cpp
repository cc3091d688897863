/*
 * Converts the answer to connect to and from STUN attributes, with the connection parameters
 * nested in it. The parameters write themselves into the same message and are read back through
 * parseParams, which also carries their error text up to this object. A successful parse replaces
 * the whole answer.
 */
#include "platform/hpm/api/connect_response.h"

#include "platform/hpm/api/attribute_types.h"

namespace vela::hpm::api {

void ConnectResponse::serializeAttributes(vela::stun::Message* message) const
{
    writeEndpoints(message, tcpEndpointListAttribute, tcpEndpointList);
    writeEndpoints(message, udpEndpointListAttribute, udpEndpointList);
    // The relay URL is written only when set, so an unset URL and an empty one stay distinct in
    // what is sent.
    if (trafficRelayUrl)
        writeString(message, trafficRelayUrlAttribute, *trafficRelayUrl);
    writeString(message, destinationHostFullNameAttribute, destinationHostFullName);
    // The parameters share the message with the fields around them, so their attribute types must
    // not overlap with those used here.
    params.serializeAttributes(message);
    writeInt(message, peerInfoAttribute, peerInfo);
}

bool ConnectResponse::parseAttributes(const vela::stun::Message& message)
{
    ConnectResponse parsed;
    if (!readOptionalEndpoints(message, tcpEndpointListAttribute, &parsed.tcpEndpointList)
        || !readOptionalEndpoints(message, udpEndpointListAttribute, &parsed.udpEndpointList)
        || !readOptionalString(message, trafficRelayUrlAttribute, &parsed.trafficRelayUrl)
        || !readString(message, destinationHostFullNameAttribute, &parsed.destinationHostFullName)
        || !parseParams(message, &parsed.params)
        || !readOptionalInt(message, peerInfoAttribute, 0, &parsed.peerInfo))
    {
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool ConnectResponse::operator==(const ConnectResponse& other) const
{
    return tcpEndpointList == other.tcpEndpointList
        && udpEndpointList == other.udpEndpointList
        && trafficRelayUrl == other.trafficRelayUrl
        && destinationHostFullName == other.destinationHostFullName
        && params == other.params
        && peerInfo == other.peerInfo;
}

bool ConnectResponse::parseParams(const vela::stun::Message& message, ConnectionParameters* out)
{
    // Here out is a member of the temporary in parseAttributes, so its error text would be lost
    // with it unless copied to this object.
    if (out->parseAttributes(message))
        return true;
    setErrorText(out->errorText());
    return false;
}

} // namespace vela::hpm::api
