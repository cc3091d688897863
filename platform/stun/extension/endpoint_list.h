#pragma once

#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/stun/extension/base_string_attribute.h"

namespace vela::stun::extension::attrs {

/**
 * A list of endpoints as text: each endpoint written "host:port" ("[v6]:port" for IPv6), joined
 * with "," and no spaces, e.g. "192.0.2.1:3345,[2001:db8::1]:80". The empty list is the empty text.
 */
class EndpointList: public BaseStringAttribute
{
public:
    EndpointList(int type, const std::vector<SocketAddress>& endpoints);

    std::unique_ptr<vela::stun::attrs::Attribute> clone() const override;
    QString toString() const override;

    /** The endpoints; parts that do not read as an endpoint (see decode) are skipped. */
    std::vector<SocketAddress> get() const;

    /** The text of a list. */
    static QByteArray encode(const std::vector<SocketAddress>& endpoints);
    /**
     * Reads a list; false when a part is empty, does not read as an endpoint, or reads as one
     * whose text would not read back the same (a host name with ":" in it, for example); `out` is
     * left unchanged then.
     */
    static bool decode(const QByteArray& text, std::vector<SocketAddress>* out);
};

} // namespace vela::stun::extension::attrs
