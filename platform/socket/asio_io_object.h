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
#include "platform/aio/pending_operations.h"
#include "endpoint_conversion.h"
#include "socket_address.h"

namespace vela::network::detail {

/**
 * The asio object (socket or acceptor) of one of our sockets, with what every socket does to it
 * the same way: tracking its pending operations, moving it to another I/O thread's io_context,
 * cancelling, closing, setting integer options and reading the local address. Used on the owning
 * socket's I/O thread only.
 *
 * Completions: every operation is started with track(handler), which registers it, and its asio
 * callback calls complete() on what track() gave. cancel(), close() and moveTo() complete every
 * pending operation with SystemError::interrupted before they return; the asio callback that
 * comes afterwards (operation_aborted, or success when it raced with the cancel) finds the
 * operation complete and does nothing. Such a callback may come after the owner is gone: it
 * touches the owner only while its operation is pending.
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

    /** Registers a started operation; see the class comment. */
    template<typename... Args>
    auto track(utils::MoveOnlyFunc<void(SystemError::ErrorCode, Args...)> handler)
    {
        return m_operations.add(std::move(handler));
    }

    /**
     * Moves the object onto `ioContext`: an open descriptor is handed over as it is (options,
     * binding and connection stay); pending operations complete with interrupted.
     */
    void moveTo(boost::asio::io_context& ioContext)
    {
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
        m_operations.interruptAll();
    }

    /** Cancels pending operations; they have completed with interrupted when this returns. */
    void cancel()
    {
        if (m_object->is_open())
        {
            boost::system::error_code errorCode;
            m_object->cancel(errorCode);
        }
        m_operations.interruptAll();
    }

    /** Closes the descriptor; pending operations have completed with interrupted when this returns. */
    void close()
    {
        boost::system::error_code errorCode;
        m_object->close(errorCode);
        m_operations.interruptAll();
    }

    /** Whether an operation is pending. */
    bool hasPendingOperations() const { return !m_operations.empty(); }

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
    aio::PendingOperations m_operations; //< started and not yet completed operations
};

} // namespace vela::network::detail
