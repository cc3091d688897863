#pragma once

#include <optional>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/socket/socket_address.h"

namespace vela::hpm::api {

/** Whether an endpoint item may carry port 0 ("fill in the port the request came from"). */
enum class PortZero
{
    refused,
    /** Only the connect request's UDP endpoints: the mediator puts the source port in. */
    allowed,
};

/**
 * The one reader of the items of every endpoint list of the protocol. An item is
 * - "a.b.c.d:port": an IPv4 literal in dotted decimal, no leading zeros in a part;
 * - "[v6]:port": an IPv6 literal in brackets, without a scope id (it means nothing to another host);
 * - "name:port": a DNS name of labels of letters, digits and hyphens, 1 to 63 characters each, not
 *   starting or ending with a hyphen, at most 253 characters in all, whose last label is not all
 *   digits (that would be a broken IPv4 literal such as "1.2.3.256");
 * and the port is a decimal number from 1 to 65535 without leading zeros ("0" where `portZero`
 * allows it). Nothing else is read: no spaces, no missing port, no bare IPv6 literal.
 */
std::optional<SocketAddress> readEndpointItem(const QByteArray& text, PortZero portZero);

/**
 * A list as the protocol writes it: items joined with "," (the empty text is the empty list).
 * False, with `out` unchanged, when any item does not read.
 */
bool readEndpointItems(const QByteArray& text, PortZero portZero, std::vector<SocketAddress>* out);

/** Whether `name` is a DNS name as described above. */
bool isValidEndpointHostName(const QByteArray& name);

} // namespace vela::hpm::api
