#pragma once

#include <memory>

#include <boost/optional.hpp>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include "platform/hpm/client/abstract_cloud_system_credentials_provider.h"
#include "platform/hpm/client/mediator_client_udp_connection.h"
#include "platform/hpm/client/mediator_server_tcp_connection.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/mutex.h"

namespace vela::hpm::api {

/**
 * Where the mediator is and who this process is to it.
 *
 * The mediator's address is a STUN URL ("stun://host:port"; the port defaults to 3345) or a
 * "host:port" text; the mediator serves TCP and UDP on the same endpoint, so the URL gives both.
 * A host name is resolved (IPv4 first) when the address is set; one that does not resolve leaves
 * the connector without address. The connector hands out server TCP connections (signed with the
 * system credentials it holds) and client UDP connections; connections taken while it has no
 * address fail their requests with networkError. The connector must outlive the connections it
 * hands out. All methods are thread-safe.
 */
class MediatorConnector: public AbstractCloudSystemCredentialsProvider
{
public:
    static constexpr char kStunUrlScheme[] = "stun";
    static constexpr int kDefaultMediatorPort = 3345;

    MediatorConnector();
    ~MediatorConnector() override;

    /** False (and the address is cleared) for a URL of another scheme or without host. */
    bool setMediatorUrl(const QUrl& url);
    /** A STUN URL or "host[:port]"; false (and the address is cleared) for anything else. */
    bool setMediatorAddress(const QString& text);
    void setMediatorEndpoint(const SocketAddress& endpoint);

    void setSystemCredentials(boost::optional<SystemCredentials> credentials);
    boost::optional<SystemCredentials> getSystemCredentials() const override;

    /** Whether the process uses the mediator; the connector works either way. */
    void enable(bool value);
    bool isEnabled() const;

    boost::optional<QUrl> mediatorUrl() const;
    boost::optional<SocketAddress> tcpEndpoint() const;
    boost::optional<SocketAddress> udpEndpoint() const;

    /** A new TCP connection of the server to the mediator (connecting at once). */
    std::shared_ptr<MediatorServerTcpConnection> systemConnection();
    /** A new UDP connection of a client to the mediator. */
    std::unique_ptr<MediatorClientUdpConnection> clientConnection();

    /** The STUN URL of an endpoint: "stun://host:port". */
    static QUrl makeUrl(const SocketAddress& endpoint);
    /** Resolves a host name to an address (IPv4 first); none when it does not resolve. */
    static boost::optional<HostAddress> resolve(const QString& host);

private:
    bool setHostAndPort(const QString& host, int port, const QUrl& url);
    void clearAddress();

    mutable utils::KwMutex m_mutex; //< guards the members below
    boost::optional<QUrl> m_url; //< as given
    boost::optional<SocketAddress> m_endpoint; //< resolved TCP and UDP endpoint of the mediator
    boost::optional<SystemCredentials> m_credentials; //< this server's, if any
    bool m_enabled = false; //< the process uses the mediator
};

} // namespace vela::hpm::api
