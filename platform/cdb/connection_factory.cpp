#include "platform/cdb/connection_factory.h"

#include "platform/aio/aio_thread.h"
#include "platform/utils/log/log.h"

namespace vela::cdb::api {

ConnectionFactory::ConnectionFactory():
    m_clientThread(std::make_shared<vela::network::aio::AioThread>()),
    m_url(QString::fromLatin1(kDefaultUrl))
{
}

ConnectionFactory::~ConnectionFactory() = default;

void ConnectionFactory::setCloudUrl(const std::string& url)
{
    QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
    if (!parsed.userInfo().isEmpty())
    {
        VELA_WARNING(this, "The user name and password in the cloud database URL %1 are ignored; "
            "the connection's credentials are used", parsed.toString(QUrl::RemoveUserInfo));
    }
    parsed.setUserInfo(QString());

    vela::utils::KwMutexLocker lock(&m_mutex);
    m_url = std::move(parsed);
}

std::string ConnectionFactory::cloudUrl() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    return m_url.toString(QUrl::RemoveUserInfo).toStdString();
}

std::unique_ptr<Connection> ConnectionFactory::createConnection()
{
    // Copied in a scope of its own, so the lock is released before the connection is built.
    QUrl url;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        url = m_url;
    }
    return std::make_unique<Connection>(m_clientThread, std::move(url));
}

std::string ConnectionFactory::toString(ResultCode code) const
{
    return api::toString(code);
}

std::unique_ptr<ConnectionFactory> createConnectionFactory()
{
    return std::make_unique<ConnectionFactory>();
}

} // namespace vela::cdb::api
