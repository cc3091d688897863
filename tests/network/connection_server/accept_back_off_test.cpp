// Accepting when the process is out of descriptors: the server (a child process with a low
// descriptor limit) pauses accepting instead of spinning, logs the episode briefly and accepts
// again by itself once descriptors are free.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"
#include "test_client.h"

namespace vela::network::server::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);

/** The child server: its stdin (closing it ends the child), stdout and log (stderr). */
class ChildServer
{
public:
    explicit ChildServer(int spareDescriptors)
    {
        int input[2], output[2], log[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0
            || ::pipe2(log, O_CLOEXEC) != 0)
        {
            return;
        }
        const std::string spare = std::to_string(spareDescriptors);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(log[1], STDERR_FILENO);
            ::execl(VELA_ACCEPT_BACK_OFF_CHILD, VELA_ACCEPT_BACK_OFF_CHILD, spare.c_str(), (char*) nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        ::close(log[1]);
        m_input = input[1];
        m_output = output[0];
        m_log = log[0];
        ::fcntl(m_log, F_SETFL, O_NONBLOCK);
    }

    ~ChildServer()
    {
        stop();
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd: {m_output, m_log})
        {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool started() const { return m_pid > 0; }

    /** Reads one line of the child's stdout; empty when it ends or after the deadline. */
    QByteArray readOutputLine()
    {
        const auto deadline = Clock::now() + kWait;
        while (!m_outputText.contains('\n'))
        {
            if (!waitReadable(m_output, deadline))
                return QByteArray();
            char buffer[256];
            const ssize_t count = ::read(m_output, buffer, sizeof(buffer));
            if (count <= 0)
                return QByteArray();
            m_outputText.append(buffer, static_cast<int>(count));
        }
        const int end = m_outputText.indexOf('\n');
        const QByteArray line = m_outputText.left(end);
        m_outputText.remove(0, end + 1);
        return line;
    }

    /** Reads what the log pipe holds now, without waiting. */
    void drainLog()
    {
        char buffer[16 * 1024];
        for (;;)
        {
            const ssize_t count = ::read(m_log, buffer, sizeof(buffer));
            if (count <= 0)
                return;
            m_logText.append(buffer, static_cast<int>(count));
        }
    }

    /** Waits until the log holds `count` lines with `text`; false after the deadline. */
    bool waitForLog(const QByteArray& text, int count = 1)
    {
        const auto deadline = Clock::now() + kWait;
        for (;;)
        {
            drainLog();
            if (m_logText.count(text) >= count)
                return true;
            if (!waitReadable(m_log, deadline))
                return false;
        }
    }

    int logCount(const QByteArray& text)
    {
        drainLog();
        return m_logText.count(text);
    }

    int logDescriptor() const { return m_log; }
    const QByteArray& logText() const { return m_logText; }

    /** Closes the child's stdin: it stops its server and ends. Gives its exit status. */
    int stop()
    {
        if (m_input >= 0)
        {
            ::close(m_input);
            m_input = -1;
        }
        if (m_pid <= 0)
            return -1;
        const QByteArray last = readOutputLine();
        if (last.startsWith("BACKOFFS "))
            m_backOffs = last.mid(9).toULongLong();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        drainLog();
        return status;
    }

    unsigned long long backOffs() const { return m_backOffs; }

    static bool waitReadable(int fd, Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_log = -1;
    QByteArray m_outputText;
    QByteArray m_logText;
    unsigned long long m_backOffs = 0;
};

} // namespace

TEST(AcceptBackOff, server_out_of_descriptors_pauses_accepting_and_recovers_by_itself)
{
    ChildServer child(/*spareDescriptors*/ 16);
    ASSERT_TRUE(child.started());
    const QByteArray portLine = child.readOutputLine();
    ASSERT_TRUE(portLine.startsWith("PORT ")) << portLine.toStdString();
    const SocketAddress address(HostAddress::localhost, (std::uint16_t) portLine.mid(5).toUInt());

    // Connections until the child cannot take the next one: each is answered, or the child logs
    // that accepting failed.
    std::vector<std::unique_ptr<TestClient>> answered;
    std::vector<std::unique_ptr<TestClient>> waiting;
    const auto deadline = Clock::now() + kWait;
    while (waiting.empty())
    {
        ASSERT_LT(answered.size(), 200u) << "the child never ran out of descriptors";
        auto client = std::make_unique<TestClient>();
        ASSERT_TRUE(client->connect(address));
        ASSERT_TRUE(client->send("echo hello\n"));
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ASSERT_GT(left.count(), 0) << "neither an answer nor a failed accept";
            pollfd entries[] = {{client->fd(), POLLIN, 0}, {child.logDescriptor(), POLLIN, 0}};
            ASSERT_GT(::poll(entries, 2, static_cast<int>(left.count())), 0);
            if (entries[0].revents != 0)
            {
                ASSERT_EQ("hello", client->readLine()) << child.logText().toStdString();
                answered.push_back(std::move(client));
                break;
            }
            if (child.logCount("Accept has failed") > 0)
            {
                waiting.push_back(std::move(client));
                break;
            }
        }
    }
    ASSERT_GE(answered.size(), 4u);

    // More connections wait in the backlog while the child goes on failing to accept them.
    const std::size_t extra = answered.size() / 2;
    for (std::size_t i = 0; i < extra; ++i)
    {
        auto client = std::make_unique<TestClient>();
        ASSERT_TRUE(client->connect(address));
        ASSERT_TRUE(client->send("echo late\n"));
        waiting.push_back(std::move(client));
    }
    // Five tries to accept again (10 + 20 + 40 + 80 + 160 ms): a server that retried at once
    // would have failed many thousand times by then.
    ASSERT_TRUE(child.waitForLog("Accepting again in", 5)) << child.logText().toStdString();

    // Descriptors become free: the waiting connections and a new one are served.
    answered.clear();
    for (auto& client: waiting)
    {
        const QByteArray line = client->readLine();
        EXPECT_TRUE(line == "hello" || line == "late") << line.toStdString();
    }
    TestClient newcomer;
    ASSERT_TRUE(newcomer.connect(address));
    ASSERT_TRUE(newcomer.send("echo new\n"));
    EXPECT_EQ("new", newcomer.readLine());

    EXPECT_TRUE(child.waitForLog("Accepting again: accept had failed"));
    waiting.clear();
    newcomer.close();
    const int status = child.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // One warning when the episode started, one when it ended.
    EXPECT_LT(child.logCount("Accept has failed"), 10) << child.logText().toStdString();
    EXPECT_EQ(1, child.logCount("Accepting again: accept had failed"));
    EXPECT_GE(child.backOffs(), 5u);
}

} // namespace vela::network::server::test
