#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QUrl>

#include "platform/aio/abstract_aio_thread.h"
#include "platform/cdb/result_code.h"
#include "platform/cdb/system_data.h"
#include "platform/cdb/system_filter.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"

namespace vela::cdb::api {

namespace detail { class SystemListFetch; }

/**
 * The system calls of one Connection (which owns it). Several requests may be in flight at once;
 * each is independent.
 */
class SystemManager
{
public:
    using SystemListHandler = vela::utils::MoveOnlyFunc<void(ResultCode, std::vector<SystemData>)>;

    SystemManager(vela::network::aio::AbstractAioThread* aioThread, QUrl url);
    /**
     * Ends every request in flight: their handlers complete with ResultCode::interrupted, on the
     * client thread, before it returns; afterwards no handler of this manager runs any more (a
     * handler running at that moment on the client thread has returned, unless the destructor is
     * called from inside it).
     */
    ~SystemManager();

    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;

    /**
     * Lists the systems that match `filter`. `handler` is called exactly once, later, on the
     * client's I/O thread (never inside this call), with ok and the systems, or with a failure
     * code and no systems (ResultCode::interrupted when the connection is destroyed first).
     */
    void getSystems(const SystemFilter& filter, SystemListHandler handler);

    /** Credentials of later requests (the owning Connection forwards them). */
    void setCredentials(std::string user, std::string password);

    /** Requests started and not finished (a request counts until its handler has returned). */
    std::size_t requestsInFlight() const;

private:
    void onFetchFinished(std::uint64_t id);

    vela::network::aio::AbstractAioThread* const m_aioThread; //< the client thread; not owned
    const QUrl m_url; //< the cloud database URL of the connection
    mutable vela::utils::KwMutex m_mutex; //< guards the members below
    std::string m_user; //< login, UTF-8
    std::string m_password; //< password, UTF-8; never logged
    std::uint64_t m_lastFetchId = 0; //< ids of m_fetches
    std::map<std::uint64_t, std::shared_ptr<detail::SystemListFetch>> m_fetches; //< in flight, owned
};

} // namespace vela::cdb::api
