#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <QtCore/QString>

#include "platform/socket/host_address.h"

namespace vela::hpm::http {

/**
 * A list of networks in CIDR form, e.g. "127.0.0.0/8,::1/128,192.0.2.7": IPv4 and IPv6 networks
 * separated by commas (spaces around an item are ignored); an address without a prefix length is
 * that one host. The address of a network has no bits set beyond its prefix ("10.1.0.0/16", not
 * "10.1.2.3/16"). The empty list holds nothing.
 *
 * An IPv4-mapped IPv6 address ("::ffff:192.0.2.1", as a dual-stack socket reports an IPv4 client)
 * is matched as the IPv4 address it maps. Scope ids are ignored; host names never match.
 */
class AllowedNetworks
{
public:
    /** The list of `text`, or none with the reason in `error` (naming the bad item). */
    static std::optional<AllowedNetworks> parse(const QString& text, QString* error);

    bool contains(const vela::network::HostAddress& address) const;

    /** The list in canonical form, e.g. "127.0.0.0/8,::1/128". */
    QString toString() const;

    bool isEmpty() const { return m_networks.empty(); }

private:
    struct Network
    {
        bool ipV6 = false;
        std::array<std::uint8_t, 16> bytes{}; //< IPv4 in the first 4 bytes, network order
        int prefixLength = 0;
    };

    static bool matches(const Network& network, bool ipV6, const std::uint8_t* bytes);

    std::vector<Network> m_networks;
};

} // namespace vela::hpm::http
