#pragma once

#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/socket/socket_address.h"
#include "platform/utils/system_error.h"
#include "platform/utils/log/log.h"

namespace vela::network::server {

namespace detail {

template<typename T, typename = void>
struct HasGetLocalAddress: std::false_type {};

template<typename T>
struct HasGetLocalAddress<T, std::void_t<decltype(std::declval<const T&>().getLocalAddress())>>:
    std::true_type {};

/** The bound address of a listener: getLocalAddress() of a stream server, address() otherwise. */
template<typename Server>
SocketAddress boundAddress(const Server& server)
{
    if constexpr (HasGetLocalAddress<Server>::value)
        return server.getLocalAddress();
    else
        return server.address();
}

} // namespace detail

/**
 * One `Server` per endpoint, bound and made to listen as one operation. Reports the endpoints as
 * actually bound (a port 0 gives the port the system chose).
 */
template<typename Server>
class MultiAddressServer
{
public:
    /** Each server is made from copies of `args`. */
    template<typename... Args>
    explicit MultiAddressServer(Args... args):
        m_factory([args...]() { return realFactoryFunc(args...); })
    {
    }

    ~MultiAddressServer()
    {
        clear();
    }

    MultiAddressServer(const MultiAddressServer&) = delete;
    MultiAddressServer& operator=(const MultiAddressServer&) = delete;

    /**
     * Binds one server per endpoint, in order. A failed endpoint is logged at `failureLevel`
     * and its error kept for lastBindError(); with `allOrNothing` it drops every server made so
     * far and gives false. True when at least one server is bound.
     */
    template<typename Container>
    bool bind(
        const Container& endpoints,
        bool allOrNothing = true,
        utils::log::Level failureLevel = utils::log::Level::error)
    {
        m_endpoints.reserve(m_endpoints.size() + std::size(endpoints));
        std::size_t index = 0;
        for (const SocketAddress& endpoint: endpoints)
        {
            const std::size_t position = index++;
            std::unique_ptr<Server> server = m_factory();
            if (!server->bind(endpoint))
            {
                m_lastBindError = SystemError::getLastOSErrorCode();
                m_lastFailedIndex = position;
                VELA_LOG(failureLevel, utils::log::Tag::main(), "Failed to bind to address %1. %2",
                    endpoint.toString(), SystemError::toString(m_lastBindError));
                server.reset();
                if (allOrNothing)
                {
                    clear();
                    return false;
                }
                continue;
            }
            m_endpoints.push_back(detail::boundAddress(*server));
            m_listeners.push_back(std::move(server));
        }
        return !m_listeners.empty();
    }

    /** Makes every listener listen; stops at the first failure (earlier ones go on listening). */
    bool listen(int backlog)
    {
        for (auto& listener: m_listeners)
        {
            if (!listener->listen(backlog))
            {
                VELA_ERROR(utils::log::Tag::main(), "Failed to listen address %1. %2",
                    detail::boundAddress(*listener).toString(), SystemError::getLastOSErrorText());
                return false;
            }
        }
        return true;
    }

    const std::vector<SocketAddress>& endpoints() const { return m_endpoints; }

    /** The system error of the last endpoint that failed to bind; noError when none did. */
    SystemError::ErrorCode lastBindError() const { return m_lastBindError; }
    /** Position, in the list given to bind(), of the last endpoint that failed to bind. */
    std::size_t lastFailedIndex() const { return m_lastFailedIndex; }

    /** Drops every listener, in the order of their endpoints. */
    void clear()
    {
        while (!m_listeners.empty())
            m_listeners.pop_front();
        m_endpoints.clear();
    }

    template<typename Func>
    void forEachListener(Func func)
    {
        for (auto& listener: m_listeners)
            func(listener.get());
    }

    std::size_t listenerCount() const { return m_listeners.size(); }

private:
    template<typename... Args>
    static std::unique_ptr<Server> realFactoryFunc(const Args&... args)
    {
        return std::make_unique<Server>(args...);
    }

    std::function<std::unique_ptr<Server>()> m_factory; //< makes one more server
    std::list<std::unique_ptr<Server>> m_listeners; //< one per bound endpoint, in order
    std::vector<SocketAddress> m_endpoints; //< as bound, in the order of m_listeners
    SystemError::ErrorCode m_lastBindError = SystemError::noError; //< see lastBindError()
    std::size_t m_lastFailedIndex = 0; //< see lastFailedIndex()
};

} // namespace vela::network::server
