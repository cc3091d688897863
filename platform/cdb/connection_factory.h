#pragma once

#include <memory>
#include <string>

#include <QtCore/QUrl>

#include "platform/cdb/connection.h"
#include "platform/cdb/result_code.h"
#include "platform/utils/mutex.h"

namespace vela::network::aio { class AioThread; }

namespace vela::cdb::api {

/**
 * Makes connections to the cloud database service. The factory owns the client's I/O thread, on
 * which every request of its connections runs and every completion handler is called; the thread
 * ends when the factory and all its connections are gone.
 *
 * Cloud URL forms:
 * - "https://host[:port][/base]" or "http://host[:port][/base]": the service; the system list is
 *   GET <base>/api/systems. Credentials are sent only over https or to a loopback host.
 * - "file:///absolute/path.json": the same JSON document read from a local file on every request.
 * A user name or password written into the URL is ignored (use Connection::setCredentials) and
 * never logged.
 */
class ConnectionFactory
{
public:
    /** The address used until setCloudUrl() is called: a service on the same host. */
    static constexpr char kDefaultUrl[] = "http://127.0.0.1:3346";

    ConnectionFactory();
    ~ConnectionFactory();

    ConnectionFactory(const ConnectionFactory&) = delete;
    ConnectionFactory& operator=(const ConnectionFactory&) = delete;

    /** The address of connections made afterwards (UTF-8 text of the URL). */
    void setCloudUrl(const std::string& url);
    /** The current address, without any user info. */
    std::string cloudUrl() const;

    /** A new connection to the current address; owned by the caller. */
    std::unique_ptr<Connection> createConnection();

    /** A sentence describing `code`. */
    std::string toString(ResultCode code) const;

private:
    std::shared_ptr<vela::network::aio::AioThread> m_clientThread; //< shared with the connections
    mutable vela::utils::KwMutex m_mutex; //< guards m_url
    QUrl m_url; //< address of new connections
};

/** A new factory, owned by the caller; never null. */
std::unique_ptr<ConnectionFactory> createConnectionFactory();

} // namespace vela::cdb::api
