/*
 * Turns a mediator URL or host text into a resolved endpoint and makes connections to it. Both
 * text setters end in setHostAndPort(), which resolves the name and then stores the URL and the
 * endpoint together. A failure on the way goes through clearAddress(), so an earlier address does
 * not survive a bad new one. The getters return copies taken under m_mutex, and a new connection
 * is given the endpoint known at that moment.
 */
#include "platform/hpm/client/mediator_connector.h"

#include <netdb.h>
#include <sys/socket.h>

#include "platform/utils/log/log.h"

namespace vela::hpm::api {

MediatorConnector::MediatorConnector() = default;

MediatorConnector::~MediatorConnector() = default;

bool MediatorConnector::setMediatorUrl(const QUrl& url)
{
    if (!url.isValid() || url.scheme() != QLatin1String(kStunUrlScheme) || url.host().isEmpty())
    {
        VELA_WARNING(this, "Bad mediator URL %1", url.toString());
        clearAddress();
        return false;
    }
    return setHostAndPort(url.host(), url.port(kDefaultMediatorPort), url);
}

bool MediatorConnector::setMediatorAddress(const QString& text)
{
    if (text.contains(QLatin1String("://")))
        return setMediatorUrl(QUrl(text));

    if (!SocketAddress::isValidText(text))
    {
        VELA_WARNING(this, "Bad mediator address %1", text);
        clearAddress();
        return false;
    }
    const SocketAddress endpoint(text);
    // Port 0 means the text named none. Unlike a URL given by the caller, the one built here then
    // shows the default port.
    const int port = endpoint.port() != 0 ? endpoint.port() : kDefaultMediatorPort;
    QUrl url;
    url.setScheme(QLatin1String(kStunUrlScheme));
    url.setHost(endpoint.address().toString());
    url.setPort(port);
    return setHostAndPort(endpoint.address().toString(), port, url);
}

bool MediatorConnector::setHostAndPort(const QString& host, int port, const QUrl& url)
{
    // Resolving can block on DNS, so it is done before m_mutex is taken; otherwise every getter
    // would wait for it.
    const boost::optional<HostAddress> address = resolve(host);
    // The range check keeps the cast below exact: 65536 would turn into port 0.
    if (!address || port <= 0 || port > 65535)
    {
        VELA_WARNING(this, "Mediator address %1 does not resolve", url.toString());
        clearAddress();
        return false;
    }
    utils::KwMutexLocker lock(&m_mutex);
    m_url = url;
    m_endpoint = SocketAddress(*address, static_cast<std::uint16_t>(port));
    VELA_DEBUG(this, "Mediator is at %1", m_endpoint->toString());
    return true;
}

void MediatorConnector::clearAddress()
{
    utils::KwMutexLocker lock(&m_mutex);
    m_url = boost::none;
    m_endpoint = boost::none;
}

void MediatorConnector::setMediatorEndpoint(const SocketAddress& endpoint)
{
    utils::KwMutexLocker lock(&m_mutex);
    m_url = makeUrl(endpoint);
    m_endpoint = endpoint;
}

void MediatorConnector::setSystemCredentials(boost::optional<SystemCredentials> credentials)
{
    utils::KwMutexLocker lock(&m_mutex);
    m_credentials = std::move(credentials);
}

boost::optional<SystemCredentials> MediatorConnector::getSystemCredentials() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_credentials;
}

void MediatorConnector::enable(bool value)
{
    utils::KwMutexLocker lock(&m_mutex);
    m_enabled = value;
}

bool MediatorConnector::isEnabled() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_enabled;
}

boost::optional<QUrl> MediatorConnector::mediatorUrl() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_url;
}

boost::optional<SocketAddress> MediatorConnector::tcpEndpoint() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_endpoint;
}

boost::optional<SocketAddress> MediatorConnector::udpEndpoint() const
{
    utils::KwMutexLocker lock(&m_mutex);
    return m_endpoint;
}

std::shared_ptr<MediatorServerTcpConnection> MediatorConnector::systemConnection()
{
    // tcpEndpoint() releases the lock before the connection is made, so the connection is free to
    // call getSystemCredentials(), which locks m_mutex itself.
    const boost::optional<SocketAddress> endpoint = tcpEndpoint();
    return network::aio::makeShared<MediatorServerTcpConnection>(
        endpoint ? *endpoint : SocketAddress(), this);
}

std::unique_ptr<MediatorClientUdpConnection> MediatorConnector::clientConnection()
{
    const boost::optional<SocketAddress> endpoint = udpEndpoint();
    return std::make_unique<MediatorClientUdpConnection>(endpoint ? *endpoint : SocketAddress());
}

QUrl MediatorConnector::makeUrl(const SocketAddress& endpoint)
{
    QUrl url;
    url.setScheme(QLatin1String(kStunUrlScheme));
    url.setHost(endpoint.address().toString());
    // Port 0 counts as not set; setPort(0) would write ":0" into the URL.
    if (endpoint.port() != 0)
        url.setPort(endpoint.port());
    return url;
}

boost::optional<HostAddress> MediatorConnector::resolve(const QString& host)
{
    const HostAddress address(host);
    if (address.isIpAddress())
        return address;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return HostAddress::localhost;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo() lists the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &result) != 0 || !result)
        return boost::none;

    boost::optional<HostAddress> found;
    for (const addrinfo* item = result; item; item = item->ai_next)
    {
        const SocketAddress endpoint = SocketAddress::fromSockaddr(item->ai_addr, item->ai_addrlen);
        if (!endpoint.address().isIpAddress())
            continue;
        // The first address is taken, and only an IPv4 one may replace an IPv6 one: for v6 A, v4
        // B, v4 C the result is B.
        if (!found || (endpoint.address().isIpV4() && !found->isIpV4()))
            found = endpoint.address();
    }
    // `found` is a copy, so it stays valid after the list is freed.
    freeaddrinfo(result);
    return found;
}

} // namespace vela::hpm::api
