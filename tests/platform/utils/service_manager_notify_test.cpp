// Notifications to the service manager: each message as systemd reads it from NOTIFY_SOCKET.

#include <cstdlib>
#include <functional>
#include <string>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/utils/service_manager_notify.h"
#include "tests/support/notify_socket.h"

namespace vela::utils::service_manager::test {
namespace {

using namespace std::chrono_literals;

/** Sets NOTIFY_SOCKET for the life of the object, and restores what was there. */
class NotifySocketVariable
{
public:
    explicit NotifySocketVariable(const char* value)
    {
        // The old value is copied, because the pointer from getenv() may no longer be valid after
        // setenv() or unsetenv().
        if (const char* old = std::getenv("NOTIFY_SOCKET"))
            m_old = old;
        // A null value removes the variable, which is not the same as setting it to an empty text.
        if (value)
            ::setenv("NOTIFY_SOCKET", value, 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
    }

    ~NotifySocketVariable()
    {
        if (m_old)
            ::setenv("NOTIFY_SOCKET", m_old->c_str(), 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
    }

private:
    // Has no value if the variable was not set, so that the destructor removes it instead of
    // leaving an empty one.
    std::optional<std::string> m_old;
};

struct Case
{
    const char* name;
    std::function<bool(const QString&)> notify;
    QString status;
    std::string expected;
};

TEST(ServiceManagerNotify, each_message_reaches_the_socket_as_one_datagram)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vela::test::NotifySocket socket(dir.filePath("notify").toStdString());
    ASSERT_TRUE(socket.isValid());
    // Declared after the socket and so destroyed before it: the variable stops naming the path
    // while the socket still exists.
    NotifySocketVariable variable(socket.path().c_str());

    // Fields are parted by a line break, with none at the end. In "one\nREADY=1\rtwo" both kinds
    // of break become spaces, which keeps everything within STATUS. The cut applies to the status
    // text alone: 1024 characters plus the 7 of "STATUS=".
    const Case cases[] = {
        {"ready", notifyReady, "Service has started", "READY=1\nSTATUS=Service has started"},
        {"stopping", notifyStopping, "stopping", "STOPPING=1\nSTATUS=stopping"},
        {"reloading", notifyReloading, "SIGHUP", "RELOADING=1\nSTATUS=SIGHUP"},
        {"status alone", notifyStatus, "Draining: 3 sessions", "STATUS=Draining: 3 sessions"},
        // A line break would end STATUS and start a variable of the peer's choosing.
        {"line breaks", notifyStatus, "one\nREADY=1\rtwo", "STATUS=one READY=1 two"},
        {"empty status", notifyReady, "", "READY=1\nSTATUS="},
        {"long status is cut", notifyStatus, QString(5000, QLatin1Char('x')),
            "STATUS=" + std::string(1024, 'x')},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.notify(c.status));
        // Each message is read before the next is sent, so one split over two datagrams would fail
        // its own comparison.
        const auto message = socket.receive(10s);
        ASSERT_TRUE(message);
        EXPECT_EQ(c.expected, *message);
    }
}

TEST(ServiceManagerNotify, nothing_is_sent_without_a_reachable_socket)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string missing = dir.filePath("no-such-socket").toStdString();
    // The first value unsets the variable, the second names a path in an existing directory where
    // no socket is bound. The cast lets both list items have the same type.
    for (const char* value: {static_cast<const char*>(nullptr), missing.c_str()})
    {
        SCOPED_TRACE(value ? value : "unset");
        NotifySocketVariable variable(value);
        EXPECT_FALSE(notifyReady("ready"));
        EXPECT_FALSE(notifyStatus("status"));
    }
}

} // namespace
} // namespace vela::utils::service_manager::test
