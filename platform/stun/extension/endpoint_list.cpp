#include "platform/stun/extension/endpoint_list.h"

#include "platform/utils/container_string.h"

namespace vela::stun::extension::attrs {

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
        const QString text = QString::fromUtf8(part);
        if (text.isEmpty() || !SocketAddress::isValidText(text))
            continue;
        result.emplace_back(text);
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
        result.append(endpoint.toString().toUtf8());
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
            const QString partText = QString::fromUtf8(part);
            if (partText.isEmpty() || !SocketAddress::isValidText(partText))
                return false;
            result.emplace_back(partText);
        }
    }
    *out = std::move(result);
    return true;
}

} // namespace vela::stun::extension::attrs
