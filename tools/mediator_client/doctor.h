#pragma once

#include <chrono>

#include <boost/optional.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "platform/socket/socket_address.h"

namespace vela::tools {

/** How a NAT maps one internal address and port to external ones (RFC 4787, section 4.1). */
enum class MappingBehaviour
{
    unknown, //< not testable: no answer, or the mediator offers no second address
    noNat, //< the mapped address is the local one
    endpointIndependent,
    addressDependent,
    addressAndPortDependent,
};

/** Which outside senders a NAT (or firewall) lets in to a mapping (RFC 4787, section 5). */
enum class FilteringBehaviour
{
    unknown,
    endpointIndependent,
    addressDependent,
    addressAndPortDependent,
};

QString toString(MappingBehaviour behaviour);
QString toString(FilteringBehaviour behaviour);

struct DoctorOptions
{
    SocketAddress mediator; //< STUN over UDP and TCP
    SocketAddress http; //< the mediator's HTTP port
    std::chrono::milliseconds timeout{5000}; //< the longest wait for any one answer
};

/**
 * What `mediator_client doctor` found out about the path from this host to a mediator: the
 * mapped addresses over UDP and TCP, the NAT's mapping and filtering behaviour by the tests of
 * RFC 5780 (section 4.3 and 4.4) when the mediator offers a second address, hairpinning
 * (section 4.5) and whether the HTTP port answers.
 */
struct DoctorReport
{
    DoctorOptions options;
    SocketAddress localAddress; //< the address the probes go from (port of the UDP probe)

    boost::optional<SocketAddress> udpMappedAddress;
    boost::optional<SocketAddress> responseOrigin;
    boost::optional<SocketAddress> otherAddress; //< set when the mediator offers RFC 5780 tests
    QString udpError;

    boost::optional<SocketAddress> tcpMappedAddress;
    QString tcpError;

    MappingBehaviour mapping = MappingBehaviour::unknown;
    QString mappingDetails;
    FilteringBehaviour filtering = FilteringBehaviour::unknown;
    QString filteringDetails;

    boost::optional<bool> hairpinning; //< none: not testable (no NAT, or no mapped address)

    bool httpReachable = false;
    int httpStatus = 0; //< of the HTTP answer, when one came
    QString httpError;

    /** "open", "firewall", "fullCone", "restrictedCone", "portRestrictedCone", "symmetric", "unknown". */
    QString natType() const;
    /** The plain summary, one line per finding. */
    QString toText() const;
    QJsonObject toJson() const;
};

/** Runs every test; blocks for a few times `options.timeout` at most. */
DoctorReport runDoctor(const DoctorOptions& options);

} // namespace vela::tools
