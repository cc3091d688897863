#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <netinet/in.h>

#include <QtCore/QString>

namespace vela::network {

/**
 * A host: an IPv4 address, an IPv6 address (with an optional scope id) or a host name that has not
 * been resolved. Text forms: "192.0.2.1", "2001:db8::1", "fe80::1%2", "example.org".
 */
class HostAddress
{
public:
    /** The empty host (no address, empty text). */
    HostAddress() = default;

    /** Reads an IPv4 or IPv6 literal; any other text is kept as a host name. */
    HostAddress(const QString& text);
    HostAddress(const char* text);

    explicit HostAddress(const in_addr& address);
    explicit HostAddress(const in6_addr& address, std::uint32_t scopeId = 0);

    static const HostAddress anyHost; //< 0.0.0.0
    static const HostAddress anyHostV6; //< ::
    static const HostAddress localhost; //< 127.0.0.1
    static const HostAddress localhostV6; //< ::1

    QString toString() const;
    /** Appends toString() as UTF-8 to `out` (an IP address without a QString in between). */
    void appendTo(QByteArray* out) const;

    bool isEmpty() const { return m_kind == Kind::empty; }
    bool isIpAddress() const { return m_kind == Kind::ipV4 || m_kind == Kind::ipV6; }
    /** An IPv4 address (not an IPv4-mapped IPv6 one). */
    bool isIpV4() const { return m_kind == Kind::ipV4; }
    bool isIpV6() const { return m_kind == Kind::ipV6; }
    bool isHostName() const { return m_kind == Kind::name; }

    /** The IPv4 address, also of an IPv4-mapped IPv6 address ("::ffff:192.0.2.1"). */
    std::optional<in_addr> ipV4() const;
    /** The IPv6 address; an IPv4 address gives its IPv4-mapped form. */
    std::optional<in6_addr> ipV6() const;
    std::uint32_t scopeId() const { return m_scopeId; }

    /** 0.0.0.0 or ::. */
    bool isAny() const;
    /** 127.0.0.0/8, ::1, their IPv4-mapped forms, and the name "localhost". */
    bool isLoopback() const;

    /**
     * Whether the address belongs to this host or its local network: loopback (127.0.0.0/8, ::1,
     * "localhost"), the private IPv4 ranges 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, IPv4
     * link-local 169.254.0.0/16, IPv6 link-local fe80::/10, IPv6 unique-local fc00::/7, and the
     * IPv4-mapped IPv6 forms of these IPv4 ranges. Host names other than "localhost" are not local.
     */
    bool isLocal() const;

    bool operator==(const HostAddress& other) const;
    bool operator!=(const HostAddress& other) const { return !(*this == other); }
    bool operator<(const HostAddress& other) const;

private:
    enum class Kind { empty, ipV4, ipV6, name };

    Kind m_kind = Kind::empty;
    std::array<std::uint8_t, 16> m_bytes{}; //< IPv4 in the first 4 bytes, network order
    std::uint32_t m_scopeId = 0;
    QString m_name; //< only for Kind::name
};

} // namespace vela::network

using HostAddress = vela::network::HostAddress;
