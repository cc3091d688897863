#include "platform/cdb/connection.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "platform/cdb/connection_factory.h"
#include "tests/platform/cdb/cloud_db_test_server.h"
#include "tests/support/log_capture.h"

namespace vela::cdb::api::test {

using vela::cdb::test::CloudDbTestServer;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

struct Outcome
{
    ResultCode code = ResultCode::ok;
    std::vector<SystemData> systems;
    std::thread::id thread;
};

const std::vector<SystemData> kSystems{
    {"system-a", "key-of-a-0123456789", true},
    {"system-b", "key-of-b-9876543210", false},
};

} // namespace

class CdbConnection: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_factory = createConnectionFactory();
        ASSERT_NE(nullptr, m_factory);
    }

    std::unique_ptr<Connection> connect(const QUrl& url, std::string user = "mediator", std::string password = "secret-password")
    {
        m_factory->setCloudUrl(url.toString().toStdString());
        auto connection = m_factory->createConnection();
        connection->setCredentials(std::move(user), std::move(password));
        return connection;
    }

    /** Starts a list request; the future gets its outcome. */
    std::future<Outcome> getSystems(Connection* connection, SystemFilter filter = SystemFilter())
    {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        connection->systemManager()->getSystems(
            filter,
            [promise](ResultCode code, std::vector<SystemData> systems)
            {
                promise->set_value(Outcome{code, std::move(systems), std::this_thread::get_id()});
            });
        return future;
    }

    Outcome fetch(Connection* connection, SystemFilter filter = SystemFilter())
    {
        auto future = getSystems(connection, filter);
        EXPECT_EQ(std::future_status::ready, future.wait_for(kTimeout));
        return future.get();
    }

    vela::test::LogCapture m_log;
    std::unique_ptr<ConnectionFactory> m_factory;
};

TEST_F(CdbConnection, lists_systems_with_basic_credentials_on_a_client_thread)
{
    CloudDbTestServer server;
    server.setSystems(kSystems);
    server.setRequiredCredentials("mediator", "secret-password");

    // The base path of the URL is kept; a trailing slash does not double.
    QUrl url = server.url();
    url.setPath("/cdb/");
    auto connection = connect(url);
    const Outcome outcome = fetch(connection.get());

    EXPECT_EQ(ResultCode::ok, outcome.code);
    EXPECT_EQ(kSystems, outcome.systems);
    EXPECT_NE(std::this_thread::get_id(), outcome.thread);

    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/cdb/api/systems", requests[0].target);
    EXPECT_EQ("Basic " + QByteArray("mediator:secret-password").toBase64(), requests[0].authorization);
    EXPECT_EQ("application/json", requests[0].accept);
    EXPECT_FALSE(m_log.contains("secret-password"));
    EXPECT_FALSE(m_log.contains("key-of-a"));
}

TEST_F(CdbConnection, failures_are_reported_with_their_result_codes)
{
    struct Case
    {
        const char* name;
        int status;
        QByteArray body;
        ResultCode expected;
    };
    const std::vector<Case> cases{
        {"unauthorized", 401, "", ResultCode::notAuthorized},
        {"forbidden", 403, "", ResultCode::notAuthorized},
        {"not found", 404, "", ResultCode::notFound},
        {"server error", 500, "", ResultCode::serviceError},
        {"bad JSON", 200, "{\"systems\": [", ResultCode::invalidResponse},
        {"not a list", 200, "{\"items\": []}", ResultCode::invalidResponse},
        {"record without key", 200, "{\"systems\": [{\"id\": \"a\"}]}", ResultCode::invalidResponse},
        {"flag not a bool", 200,
            "{\"systems\": [{\"id\": \"a\", \"authKey\": \"k\", \"mediatorEnabled\": \"yes\"}]}",
            ResultCode::invalidResponse},
    };

    CloudDbTestServer server;
    auto connection = connect(server.url());
    for (const auto& testCase: cases)
    {
        server.setResponse(testCase.status, testCase.body);
        const Outcome outcome = fetch(connection.get());
        EXPECT_EQ(testCase.expected, outcome.code) << testCase.name;
        EXPECT_TRUE(outcome.systems.empty()) << testCase.name;
    }

    // Wrong credentials.
    server.setSystems(kSystems);
    server.setRequiredCredentials("mediator", "another-password");
    EXPECT_EQ(ResultCode::notAuthorized, fetch(connection.get()).code);
}

TEST_F(CdbConnection, credentials_go_over_plain_http_only_to_loopback)
{
    // Nothing listens there, and nothing is sent: the fetch fails before connecting.
    auto connection = connect(QUrl("http://192.0.2.10:3346"));
    const Outcome outcome = fetch(connection.get());
    EXPECT_EQ(ResultCode::insecureTransport, outcome.code);
    EXPECT_TRUE(m_log.contains(
        "Refusing to send the cloud database credentials over plain HTTP to http://192.0.2.10:3346"));
    EXPECT_FALSE(m_log.contains("secret-password"));

    // Without credentials plain HTTP is fine, and no Authorization header goes out.
    CloudDbTestServer server;
    server.setSystems(kSystems);
    auto anonymous = connect(server.url(), "", "");
    EXPECT_EQ(ResultCode::ok, fetch(anonymous.get()).code);
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_TRUE(server.requests()[0].authorization.isEmpty());

    // "localhost" and IPv6 loopback count as loopback.
    for (const char* host: {"localhost", "[::1]"})
    {
        auto local = connect(QUrl(QStringLiteral("http://%1:1").arg(host)));
        EXPECT_NE(ResultCode::insecureTransport, fetch(local.get()).code) << host;
    }
}

TEST_F(CdbConnection, unreachable_service_tls_failure_and_bad_url)
{
    // A port where nothing listens any more.
    QUrl closedUrl;
    {
        CloudDbTestServer server;
        closedUrl = server.url();
    }
    auto connection = connect(closedUrl);
    EXPECT_EQ(ResultCode::networkError, fetch(connection.get()).code);

    // https to a plain HTTP server: the TLS handshake fails, no credentials are exposed.
    CloudDbTestServer plain;
    QUrl httpsUrl = plain.url();
    httpsUrl.setScheme("https");
    auto tls = connect(httpsUrl);
    EXPECT_EQ(ResultCode::networkError, fetch(tls.get()).code);
    EXPECT_EQ(0, plain.requestCount());

    for (const char* text: {"ftp://127.0.0.1/systems", "http:///no-host", "not a url at all"})
    {
        auto bad = connect(QUrl(text));
        EXPECT_EQ(ResultCode::invalidUrl, fetch(bad.get()).code) << text;
    }
}

TEST_F(CdbConnection, filter_is_sent_and_applied)
{
    CloudDbTestServer server;
    server.setSystems(kSystems); //< the server ignores the filter
    auto connection = connect(server.url());

    SystemFilter filter;
    filter.mediatorEnabled = true;
    const Outcome outcome = fetch(connection.get(), filter);
    ASSERT_EQ(ResultCode::ok, outcome.code);
    ASSERT_EQ(1u, outcome.systems.size());
    EXPECT_EQ("system-a", outcome.systems[0].id);
    EXPECT_EQ("/api/systems?mediatorEnabled=true", server.requests().at(0).target);
}

TEST_F(CdbConnection, file_url_is_read_on_every_request)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("systems.json");
    const auto write =
        [&path](const QByteArray& content)
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
        };

    auto connection = connect(QUrl::fromLocalFile(path));
    EXPECT_EQ(ResultCode::notFound, fetch(connection.get()).code);
    EXPECT_TRUE(m_log.contains("does not exist"));

    write(CloudDbTestServer::toJson(kSystems));
    Outcome outcome = fetch(connection.get());
    EXPECT_EQ(ResultCode::ok, outcome.code);
    EXPECT_EQ(kSystems, outcome.systems);
    EXPECT_NE(std::this_thread::get_id(), outcome.thread);

    // A bare array is accepted too; the file is read again.
    write("[{\"id\": \"only\", \"authKey\": \"k1\"}]");
    outcome = fetch(connection.get());
    EXPECT_EQ(ResultCode::ok, outcome.code);
    ASSERT_EQ(1u, outcome.systems.size());
    EXPECT_EQ("only", outcome.systems[0].id);
    EXPECT_FALSE(outcome.systems[0].mediatorEnabled);

    write("{ not json");
    EXPECT_EQ(ResultCode::invalidResponse, fetch(connection.get()).code);
    EXPECT_TRUE(m_log.contains("bad JSON at offset"));

    auto directory = connect(QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(ResultCode::ioError, fetch(directory.get()).code);
}

TEST_F(CdbConnection, destroying_the_connection_ends_a_request_in_flight)
{
    CloudDbTestServer server;
    server.setSystems(kSystems);
    server.setHoldRequests(true);

    auto connection = connect(server.url());
    std::atomic<int> calls{0};
    std::atomic<int> interruptedCalls{0};
    connection->systemManager()->getSystems(
        SystemFilter(),
        [&](ResultCode code, std::vector<SystemData> systems)
        {
            ++calls;
            if (code == ResultCode::interrupted && systems.empty())
                ++interruptedCalls;
        });
    ASSERT_TRUE(server.waitForRequestCount(1));
    EXPECT_EQ(1u, connection->systemManager()->requestsInFlight());

    // The request ends inside the destruction, interrupted, and is not answered afterwards.
    connection.reset();
    EXPECT_EQ(1, interruptedCalls.load());
    server.releaseHeldRequests();
    EXPECT_EQ(1, calls.load());

    // A second connection of the same factory still works.
    server.setHoldRequests(false);
    auto second = connect(server.url());
    EXPECT_EQ(ResultCode::ok, fetch(second.get()).code);
    EXPECT_EQ(1, calls.load());
}

TEST_F(CdbConnection, connection_may_be_destroyed_from_its_handler)
{
    CloudDbTestServer server;
    server.setSystems(kSystems);
    auto connection = connect(server.url());

    std::promise<ResultCode> done;
    connection->systemManager()->getSystems(
        SystemFilter(),
        [&connection, &done](ResultCode code, std::vector<SystemData>)
        {
            connection.reset();
            done.set_value(code);
        });
    auto future = done.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kTimeout));
    EXPECT_EQ(ResultCode::ok, future.get());
}

TEST(CdbConnectionFactory, default_address_and_texts_of_result_codes)
{
    auto factory = createConnectionFactory();
    EXPECT_EQ(ConnectionFactory::kDefaultUrl, factory->cloudUrl());
    EXPECT_EQ("ok", factory->toString(ResultCode::ok));
    EXPECT_NE(std::string::npos, factory->toString(ResultCode::insecureTransport).find("https"));
    EXPECT_EQ("unknown result code 77", factory->toString(static_cast<ResultCode>(77)));

    vela::test::LogCapture log;
    factory->setCloudUrl("https://user:hidden-password@cdb.example.org/base");
    EXPECT_EQ("https://cdb.example.org/base", factory->cloudUrl());
    EXPECT_FALSE(log.contains("hidden-password"));
}

} // namespace vela::cdb::api::test
