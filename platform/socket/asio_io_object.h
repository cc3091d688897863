#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "asio_error.h"
#include "endpoint_conversion.h"
#include "socket_address.h"

namespace vela::network::detail {

/**
 * The asio object (socket or acceptor) of one of our sockets, with what every socket does to it
 * the same way: moving it to another I/O thread's io_context, guarding completions against
 * cancellation and stop, cancelling, closing, setting integer options and reading the local
 * address. Used on the owning socket's I/O thread only.
 *
 * Completion guard: every operation is started with guard(stoppedToken, handler); cancel(),
 * close() and moveTo() bump the I/O generation, so that a completion of an older operation (one
 * that asio delivers after the cancel, or with success because it raced with it) is dropped, as
 * is any completion once the owner has stopped or been destroyed.
 */
template<typename AsioObject>
class AsioIoObject
{
public:
    explicit AsioIoObject(boost::asio::io_context& ioContext) { m_object.emplace(ioContext); }

    /** Takes over an open asio object (an accepted socket) that runs on its io_context. */
    explicit AsioIoObject(AsioObject&& object) { m_object.emplace(std::move(object)); }

    AsioObject& get() { return *m_object; }
    const AsioObject& get() const { return *m_object; }
    AsioObject* operator->() { return &*m_object; }
    const AsioObject* operator->() const { return &*m_object; }

    bool isOpen() const { return m_object->is_open(); }

    /** Wraps `handler` so that it runs only for an operation of the current generation. */
    template<typename Handler>
    auto guard(const std::shared_ptr<std::atomic<bool>>& stopped, Handler handler)
    {
        return
            [this, stopped, generation = m_generation, handler = std::move(handler)](
                auto&&... args) mutable
            {
                if (stopped->load(std::memory_order_acquire) || generation != m_generation)
                    return;
                handler(std::forward<decltype(args)>(args)...);
            };
    }

    /**
     * Moves the object onto `ioContext`: an open descriptor is handed over as it is (options,
     * binding and connection stay); pending operations are dropped.
     */
    void moveTo(boost::asio::io_context& ioContext)
    {
        ++m_generation;
        std::optional<AsioObject> moved;
        moved.emplace(ioContext);
        if (m_object->is_open())
        {
            boost::system::error_code errorCode;
            const auto protocol = m_object->local_endpoint(errorCode).protocol();
            const int fd = m_object->release(errorCode);
            if (!errorCode)
                moved->assign(protocol, fd, errorCode);
        }
        m_object.reset();
        m_object.emplace(std::move(*moved));
    }

    /** Cancels pending operations; their handlers do not run. */
    void cancel()
    {
        ++m_generation;
        if (m_object->is_open())
        {
            boost::system::error_code errorCode;
            m_object->cancel(errorCode);
        }
    }

    /** Closes the descriptor; pending handlers do not run. */
    void close()
    {
        ++m_generation;
        boost::system::error_code errorCode;
        m_object->close(errorCode);
    }

    /** Drops the completions of pending operations without cancelling them in asio. */
    void invalidatePending() { ++m_generation; }

    /** setsockopt of an int option; false (errno set) on failure or when not open. */
    bool setIntOption(int level, int name, int value)
    {
        if (!m_object->is_open())
        {
            SystemError::setLastErrorCode(SystemError::badDescriptor);
            return false;
        }
        return ::setsockopt(m_object->native_handle(), level, name, &value, sizeof(value)) == 0;
    }

    SocketAddress localAddress() const
    {
        boost::system::error_code errorCode;
        const auto endpoint = m_object->local_endpoint(errorCode);
        if (errorCode)
            return SocketAddress();
        return fromEndpoint(endpoint);
    }

private:
    /** The asio object, on its io_context; held in place (no allocation of its own). */
    std::optional<AsioObject> m_object;
    std::uint64_t m_generation = 0; //< bumped by cancel, close and move; older completions are dropped
};

} // namespace vela::network::detail
