#include "platform/stun/extension/endpoint_list.h"

#include "platform/utils/container_string.h"

namespace vela::stun::extension::attrs {

namespace {

/**
 * Reads one endpoint of a list. Only texts that read as an endpoint whose own text reads back as
 * the same endpoint are taken: a host name with ":" or "," in it, an IPv6 literal without
 * brackets and the like would not survive being written again.
 */
bool readEndpoint(const QByteArray& part, SocketAddress* out)
{
    const QString text = QString::fromUtf8(part);
    if (text.isEmpty() || !SocketAddress::isValidText(text))
        return false;
    SocketAddress endpoint(text);
    if (SocketAddress(endpoint.toString()) != endpoint)
        return false;
    *out = std::move(endpoint);
    return true;
}

} // namespace

EndpointList::EndpointList(int type, const std::vector<SocketAddress>& endpoints):
    BaseStringAttribute(type, encode(endpoints))
{
}

std::unique_ptr<vela::stun::attrs::Attribute> EndpointList::clone() const
{
    return std::make_unique<EndpointList>(*this);
}

QString EndpointList::toString() const
{
    return QStringLiteral("0x%1(%2)")
        .arg(getType(), 4, 16, QLatin1Char('0')).arg(QString::fromUtf8(m_value));
}

std::vector<SocketAddress> EndpointList::get() const
{
    std::vector<SocketAddress> result;
    if (m_value.isEmpty())
        return result;
    for (const QByteArray& part: m_value.split(','))
    {
        SocketAddress endpoint;
        if (readEndpoint(part, &endpoint))
            result.push_back(std::move(endpoint));
    }
    return result;
}

QByteArray EndpointList::encode(const std::vector<SocketAddress>& endpoints)
{
    QByteArray result;
    for (const SocketAddress& endpoint: endpoints)
    {
        if (!result.isEmpty())
            result.append(',');
        endpoint.appendTo(&result);
    }
    return result;
}

bool EndpointList::decode(const QByteArray& text, std::vector<SocketAddress>* out)
{
    std::vector<SocketAddress> result;
    if (!text.isEmpty())
    {
        for (const QByteArray& part: text.split(','))
        {
            SocketAddress endpoint;
            if (!readEndpoint(part, &endpoint))
                return false;
            result.push_back(std::move(endpoint));
        }
    }
    *out = std::move(result);
    return true;
}

} // namespace vela::stun::extension::attrs
