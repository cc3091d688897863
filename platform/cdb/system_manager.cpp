#include "platform/cdb/system_manager.h"

#include "platform/cdb/detail/system_list_fetch.h"

namespace vela::cdb::api {

SystemManager::SystemManager(vela::network::aio::AbstractAioThread* aioThread, QUrl url):
    m_aioThread(aioThread),
    m_url(std::move(url))
{
}

SystemManager::~SystemManager()
{
    decltype(m_fetches) fetches;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        fetches.swap(m_fetches);
    }
    // Not under the lock: a fetch finishing right now on the client thread takes it.
    for (auto& [id, fetch]: fetches)
        fetch->pleaseStopSync();
}

void SystemManager::getSystems(const SystemFilter& filter, SystemListHandler handler)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    const std::uint64_t id = ++m_lastFetchId;
    // A QUrl of its own for the client thread: copies of a QUrl share data that Qt releases in
    // code a thread checker cannot see into.
    auto fetch = vela::network::aio::makeShared<detail::SystemListFetch>(
        m_aioThread, QUrl::fromEncoded(m_url.toEncoded()), m_user, m_password, filter, std::move(handler),
        [this, id]() { onFetchFinished(id); });
    m_fetches.emplace(id, fetch);
    fetch->start();
}

void SystemManager::setCredentials(std::string user, std::string password)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_user = std::move(user);
    m_password = std::move(password);
}

std::size_t SystemManager::requestsInFlight() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    return m_fetches.size();
}

void SystemManager::onFetchFinished(std::uint64_t id)
{
    std::shared_ptr<detail::SystemListFetch> fetch;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        const auto it = m_fetches.find(id);
        if (it == m_fetches.end())
            return;
        fetch = std::move(it->second);
        m_fetches.erase(it);
    }
    // `fetch` goes here, outside the lock; the fetch itself keeps a reference while it finishes.
}

} // namespace vela::cdb::api
