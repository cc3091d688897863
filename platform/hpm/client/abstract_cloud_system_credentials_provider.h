#pragma once

#include <boost/optional.hpp>

#include <QtCore/QByteArray>

namespace vela::hpm::api {

/** What a server of a cloud system signs its mediator requests with. */
struct SystemCredentials
{
    QByteArray systemId; //< the cloud system; also the MESSAGE-INTEGRITY user name
    QByteArray serverId; //< the server's id within the system
    QByteArray key; //< the system's authentication key (never logged)

    SystemCredentials() = default;
    SystemCredentials(QByteArray systemId, QByteArray serverId, QByteArray key):
        systemId(std::move(systemId)), serverId(std::move(serverId)), key(std::move(key))
    {
    }
};

/** Source of the credentials of the server that sends requests. Safe from any thread. */
class AbstractCloudSystemCredentialsProvider
{
public:
    virtual ~AbstractCloudSystemCredentialsProvider() = default;
    /** None when the process is not a server of a cloud system. */
    virtual boost::optional<SystemCredentials> getSystemCredentials() const = 0;
};

} // namespace vela::hpm::api
