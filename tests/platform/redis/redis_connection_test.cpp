#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/redis_connection.h"
#include "tests/support/recorded_calls.h"
#include "tests/support/redis_server_process.h"

namespace vela::redis::test {

namespace {

using Status = RedisConnection::Status;
constexpr auto kWait = std::chrono::seconds(20);

template<typename... Args>
using Calls = vela::test::RecordedCalls<Args...>;

using ConnectCalls = Calls<Status, QString>;
using ReplyCalls = Calls<Status, RedisReply>;

RedisUrl urlOf(const QString& text)
{
    QString error;
    auto url = RedisUrl::parse(text, &error);
    EXPECT_TRUE(url) << error.toStdString();
    return url.value_or(RedisUrl());
}

class RedisConnectionTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!vela::test::RedisServerProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        // As in the service (see RedisConnection): a write to a server that has just gone is
        // connectionLost, not the end of the process.
        std::signal(SIGPIPE, SIG_IGN);
    }

    std::unique_ptr<RedisConnection> connected(const QString& url, RedisConnection::Options options = {})
    {
        auto connection = std::make_unique<RedisConnection>(urlOf(url), options);
        ConnectCalls connect;
        connection->connect(connect.handler());
        EXPECT_TRUE(connect.waitFor(1));
        EXPECT_EQ(Status::ok, std::get<0>(connect.calls().at(0)))
            << std::get<1>(connect.calls().at(0)).toStdString();
        return connection;
    }

    RedisReply run(RedisConnection* connection, std::vector<QByteArray> args)
    {
        ReplyCalls reply;
        connection->execute(std::move(args), reply.handler());
        EXPECT_TRUE(reply.waitFor(1));
        EXPECT_EQ(Status::ok, std::get<0>(reply.calls().at(0)));
        return std::get<1>(reply.calls().at(0));
    }

    vela::test::RedisServerProcess m_server;
};

} // namespace

TEST_F(RedisConnectionTest, commands_get_their_replies_in_order_of_every_type)
{
    ASSERT_TRUE(m_server.start());
    auto connection = connected(m_server.url() + "?db=3");

    EXPECT_EQ(RedisReply::Type::status, run(connection.get(), {"SET", "k", QByteArray("a\0b", 3)}).type);
    const RedisReply value = run(connection.get(), {"GET", "k"});
    EXPECT_EQ(RedisReply::Type::string, value.type);
    EXPECT_EQ(QByteArray("a\0b", 3), value.text); // binary-safe
    EXPECT_EQ(RedisReply::Type::nil, run(connection.get(), {"GET", "missing"}).type);
    const RedisReply error = run(connection.get(), {"INCR", "k"});
    EXPECT_TRUE(error.isError());

    // Pipelined: a thousand increments complete in the order they were sent.
    ReplyCalls increments;
    for (int i = 0; i < 1000; ++i)
        connection->execute({"INCR", "counter"}, increments.handler());
    ASSERT_TRUE(increments.waitFor(1000));
    const auto calls = increments.calls();
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(i + 1, std::get<1>(calls[i]).integer);

    run(connection.get(), {"RPUSH", "list", "x", "y"});
    const RedisReply list = run(connection.get(), {"LRANGE", "list", "0", "-1"});
    ASSERT_EQ(RedisReply::Type::array, list.type);
    ASSERT_EQ(2u, list.elements.size());
    EXPECT_EQ("y", list.elements[1].text);

    // The database of the URL was selected.
    EXPECT_EQ(3, run(connection.get(), {"CLIENT", "INFO"}).text.contains(" db=3 ") ? 3 : -1);
}

TEST_F(RedisConnectionTest, login_failures_end_the_connect_with_the_reason_and_no_password)
{
    vela::test::RedisServerProcess server("right-password");
    ASSERT_TRUE(server.start());
    const QString path = server.socketPath();

    struct Case
    {
        QString url;
        Status expected;
        QString reasonPart;
    };
    const Case cases[] = {
        {"unix://:right-password@" + path, Status::ok, ""},
        {"unix://:wrong-password@" + path, Status::connectionLost, "AUTH refused"},
        {"unix://" + path, Status::connectionLost, "NOAUTH"},
        {"unix://" + path + ".missing", Status::connectionLost, ""},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.url.toStdString());
        RedisConnection connection(urlOf(c.url), {});
        ConnectCalls connect;
        connection.connect(connect.handler());
        ASSERT_TRUE(connect.waitFor(1));
        const auto [status, reason] = connect.calls().at(0);
        EXPECT_EQ(c.expected, status) << reason.toStdString();
        EXPECT_TRUE(reason.contains(c.reasonPart)) << reason.toStdString();
        EXPECT_FALSE(reason.contains("right-password") || reason.contains("wrong-password"))
            << reason.toStdString();
        connection.pleaseStopSync();
        EXPECT_EQ(1u, connect.calls().size());
    }
}

TEST_F(RedisConnectionTest, every_pending_command_completes_once_on_stop_loss_or_cap)
{
    ASSERT_TRUE(m_server.start());

    // Stopped with commands waiting for a reply: interrupted, before the stop returns.
    {
        auto connection = connected(m_server.url());
        ReplyCalls blocked;
        for (int i = 0; i < 3; ++i)
            connection->execute({"BLPOP", "never", "0"}, blocked.handler());
        connection->pleaseStopSync();
        ASSERT_EQ(3u, blocked.calls().size());
        for (const auto& call: blocked.calls())
            EXPECT_EQ(Status::interrupted, std::get<0>(call));
        ReplyCalls afterStop;
        connection->execute({"PING"}, afterStop.handler());
        ASSERT_TRUE(afterStop.waitFor(1));
        EXPECT_EQ(Status::interrupted, std::get<0>(afterStop.calls()[0]));
    }

    // The cap on commands in flight.
    {
        RedisConnection::Options options;
        options.maxPendingCommands = 2;
        auto connection = connected(m_server.url(), options);
        ReplyCalls blocked;
        for (int i = 0; i < 3; ++i)
            connection->execute({"BLPOP", "never", "0"}, blocked.handler());
        ASSERT_TRUE(blocked.waitFor(1));
        EXPECT_EQ(Status::tooManyPending, std::get<0>(blocked.calls()[0]));
        connection->pleaseStopSync();
        EXPECT_EQ(3u, blocked.calls().size());
    }

    // The server dies: connectionLost for each, the loss reported once, later commands refused.
    {
        auto connection = std::make_unique<RedisConnection>(urlOf(m_server.url()), RedisConnection::Options{});
        Calls<QString> lost;
        connection->setDisconnectHandler(lost.handler());
        ConnectCalls connect;
        connection->connect(connect.handler());
        ASSERT_TRUE(connect.waitFor(1));
        ReplyCalls blocked;
        for (int i = 0; i < 2; ++i)
            connection->execute({"BLPOP", "never", "0"}, blocked.handler());
        m_server.kill();
        ASSERT_TRUE(blocked.waitFor(2));
        ASSERT_TRUE(lost.waitFor(1));
        for (const auto& call: blocked.calls())
            EXPECT_EQ(Status::connectionLost, std::get<0>(call));
        ReplyCalls afterLoss;
        connection->execute({"PING"}, afterLoss.handler());
        ASSERT_TRUE(afterLoss.waitFor(1));
        EXPECT_EQ(Status::notConnected, std::get<0>(afterLoss.calls()[0]));
        connection->pleaseStopSync();
        EXPECT_EQ(2u, blocked.calls().size());
        EXPECT_EQ(1u, lost.calls().size());
    }
}

TEST_F(RedisConnectionTest, a_handler_may_destroy_its_connection_and_the_rest_complete_interrupted)
{
    ASSERT_TRUE(m_server.start());
    auto connection = connected(m_server.url());
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Status> statuses;
    RedisConnection* raw = connection.release();
    auto record = [&](Status status)
    {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
        done.notify_all();
    };
    // The handler deletes the connection only once the test has queued every command, so that
    // the test never uses a connection its handler has already deleted.
    std::promise<void> queued;
    std::shared_future<void> allQueued = queued.get_future().share();
    raw->execute({"PING"}, [&, raw, allQueued](Status status, RedisReply)
        {
            record(status);
            allQueued.wait_for(kWait);
            delete raw; // from inside its own handler
        });
    for (int i = 0; i < 2; ++i)
        raw->execute({"BLPOP", "never", "0"}, [&](Status status, RedisReply) { record(status); });
    queued.set_value();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&]() { return statuses.size() == 3; }));
    EXPECT_EQ(Status::ok, statuses[0]);
    EXPECT_EQ(Status::interrupted, statuses[1]);
    EXPECT_EQ(Status::interrupted, statuses[2]);
}

TEST_F(RedisConnectionTest, a_subscriber_gets_the_messages_of_its_channels_in_order)
{
    ASSERT_TRUE(m_server.start());
    auto subscriber = connected(m_server.url());
    auto publisher = connected(m_server.url());

    Calls<QByteArray, QByteArray> messages;
    Calls<Status> subscribed;
    subscriber->subscribe({"a", "b"}, messages.handler(), subscribed.handler());
    ASSERT_TRUE(subscribed.waitFor(1));
    ASSERT_EQ(Status::ok, std::get<0>(subscribed.calls()[0]));

    for (int i = 0; i < 100; ++i)
        run(publisher.get(), {"PUBLISH", i % 2 ? "b" : "a", QByteArray::number(i)});
    run(publisher.get(), {"PUBLISH", "other", "ignored"});
    ASSERT_TRUE(messages.waitFor(100));
    const auto received = messages.calls();
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ(i % 2 ? "b" : "a", std::get<0>(received[i]));
        EXPECT_EQ(QByteArray::number(i), std::get<1>(received[i]));
    }
    subscriber->pleaseStopSync();
    EXPECT_LE(received.size(), 100u);
}

TEST_F(RedisConnectionTest, the_shared_loopback_server_answers_over_tcp)
{
    const char* configured = std::getenv("VELA_TEST_REDIS_URL");
    const QString url = configured ? QString(configured) : QString("redis://127.0.0.1:6379/15");
    RedisConnection connection(urlOf(url), {});
    ConnectCalls connect;
    connection.connect(connect.handler());
    ASSERT_TRUE(connect.waitFor(1));
    if (std::get<0>(connect.calls()[0]) != Status::ok)
    {
        if (std::getenv("CI") && QByteArray(std::getenv("CI")) == "true")
            FAIL() << "no Redis at " << url.toStdString() << " (scripts/start-services.sh starts it)";
        GTEST_SKIP() << "no Redis at " << url.toStdString() << ": run scripts/start-services.sh";
    }
    EXPECT_EQ("PONG", run(&connection, {"PING"}).text);
}

} // namespace vela::redis::test
