#pragma once

#include <cstdint>
#include <optional>

#include <sys/socket.h>

#include <QtCore/QString>

#include "host_address.h"

namespace vela::network {

/**
 * A host and a port. Text form "host:port"; an IPv6 host is written in brackets: "[::1]:3345".
 * A port of 0 means "any port" when binding.
 */
class SocketAddress
{
public:
    SocketAddress() = default;
    SocketAddress(HostAddress address, std::uint16_t port);

    /**
     * Reads "host:port", "[ipv6]:port", a bare IPv6 literal, or a host without a port (port 0).
     * A text whose port is not a number from 0 to 65535 gives the host with port 0 and an empty
     * host when nothing can be read; use isValidText() to tell.
     */
    explicit SocketAddress(const QString& text);
    explicit SocketAddress(const char* text);

    /** From a socket address of the OS (AF_INET or AF_INET6); anything else gives the empty address. */
    static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);

    /** Fills an AF_INET or AF_INET6 address; false when the host is not an IP address. */
    bool toSockaddr(sockaddr_storage* storage, socklen_t* length) const;

    /** Whether `text` reads as a host and an optional port with nothing left over. */
    static bool isValidText(const QString& text);

    static const SocketAddress anyAddress; //< 0.0.0.0:0
    /** 127.0.0.1:0: a local address with a port that the system chooses. */
    static const SocketAddress anyPrivateAddress;

    QString toString() const;
    /** Appends toString() as UTF-8 to `out`, without a QString in between. */
    void appendTo(QByteArray* out) const;
    std::string toStdString() const { return toString().toStdString(); }

    const HostAddress& address() const { return m_address; }
    std::uint16_t port() const { return m_port; }
    void setAddress(HostAddress address) { m_address = std::move(address); }
    void setPort(std::uint16_t port) { m_port = port; }

    bool isNull() const { return m_address.isEmpty() && m_port == 0; }

    bool operator==(const SocketAddress& other) const;
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }
    bool operator<(const SocketAddress& other) const;

private:
    HostAddress m_address;
    std::uint16_t m_port = 0;
};

} // namespace vela::network

using SocketAddress = vela::network::SocketAddress;
