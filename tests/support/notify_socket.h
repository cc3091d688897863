#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vela::test {

/**
 * The service manager's end of the notification protocol: a unix datagram socket bound to a path
 * of its own, whose name goes into NOTIFY_SOCKET of the notifying process.
 */
class NotifySocket
{
public:
    /** Binds a socket at `path` (which must not exist). isValid() tells whether it worked. */
    explicit NotifySocket(std::string path);
    ~NotifySocket();

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isValid() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }

    /** The next datagram, or nullopt when none comes within `timeout`. */
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    /**
     * Reads datagrams until one holds `text`, within `timeout`; returns it, or nullopt. What came
     * before it is appended to `skipped` when given.
     */
    std::optional<std::string> waitFor(
        const std::string& text, std::chrono::milliseconds timeout, std::string* skipped = nullptr);

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace vela::test
