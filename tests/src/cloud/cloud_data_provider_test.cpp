/*
 * Drives a cloud data provider against a local HTTP test server or a JSON file and judges it from
 * outside: by getSystem(), by the lines it logs and by the number of pending timers. Fetches
 * complete asynchronously, so a test first sets up the answer, then makes the provider, then waits
 * for a log line or a request count before it looks at the cache. The log capture and the timer
 * manager belong to the fixture, so lines pile up within a test until they are cleared. The last
 * test leaves polling aside and swaps the factory function instead.
 */
#include "src/cloud/cloud_data_provider.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "platform/utils/standalone_timer_manager.h"
#include "platform/utils/timer_manager.h"
#include "tests/platform/cdb/cloud_db_test_server.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

using vela::cdb::api::SystemData;
using vela::cdb::test::CloudDbTestServer;
using namespace std::chrono_literals;

namespace {

// One system has the mediator enabled and the other has not, so a flag that is lost or mixed up
// between records shows.
const std::vector<SystemData> kTwoSystems{
    {"sys-a", "key-a-5e1f0b", true},
    {"sys-b", "key-b-77c2d9", false},
};

} // namespace

// Tests keep their providers in local variables, which go before the fixture does. Each provider
// can therefore still cancel its timer in m_timerManager while that is the installed instance.
class CloudDataProviderTest: public ::testing::Test
{
protected:
    CloudDataProviderTest()
    {
        // setInstance() hands back the manager it replaces. It is kept because the instance is
        // process-wide and other tests expect it back.
        m_previousTimerManager = vela::utils::TimerManager::setInstance(&m_timerManager);
    }

    ~CloudDataProviderTest() override
    {
        // The destructor body runs before the members go, so the process-wide pointer is switched
        // back while m_timerManager still exists.
        vela::utils::TimerManager::setInstance(m_previousTimerManager);
    }

    // The one-hour defaults keep a second fetch from starting by itself during a test, and keep
    // repeated failures below the ERROR level. Tests that need either pass a short time.
    std::unique_ptr<CloudDataProvider> makeProvider(
        const boost::optional<QUrl>& url,
        std::chrono::milliseconds updateInterval = 1h,
        std::chrono::milliseconds startTimeout = 1h)
    {
        return std::make_unique<CloudDataProvider>(
            url, "connection_mediator", kPassword, updateInterval, startTimeout);
    }

    /** The first captured line containing `text`, or an empty string. */
    QString lineWith(const QString& text) const
    {
        for (const auto& line: m_log.lines())
        {
            if (line.contains(text))
                return line;
        }
        // With no match, a following contains(" DEBUG ") is false, so the caller's expectation
        // fails instead of passing by accident.
        return QString();
    }

    /** No captured line carries a key or the password. */
    void expectNoSecretLogged(const std::vector<SystemData>& systems) const
    {
        // Looks at the lines still held by the capture, so a clear() earlier in the test narrows
        // what is checked.
        for (const auto& line: m_log.lines())
        {
            EXPECT_FALSE(line.contains(QString::fromStdString(kPassword))) << line.toStdString();
            for (const auto& system: systems)
                EXPECT_FALSE(line.contains(QString::fromStdString(system.authKey))) << line.toStdString();
        }
    }

    static constexpr char kPassword[] = "cloud-password-3f9a";

    // Verbose, because the list of updated ids is logged at that level. Declared first and so
    // destroyed last, it outlives the other members.
    vela::test::LogCapture m_log{vela::utils::log::Level::verbose};
    // A manager of the test's own makes pendingTimerCount() exact: timers of other code in the
    // process are not in it.
    vela::utils::StandaloneTimerManager m_timerManager;
    vela::utils::AbstractTimerManager* m_previousTimerManager = nullptr;
};

TEST_F(CloudDataProviderTest, serves_the_systems_of_the_first_fetch_and_then_arms_the_refresh)
{
    CloudDbTestServer server;
    server.setSystems(kTwoSystems);
    server.setRequiredCredentials("connection_mediator", kPassword);
    // Holding the answer keeps the first fetch open. Without it the fetch could finish before the
    // checks of the empty state run.
    server.setHoldRequests(true);

    auto provider = makeProvider(server.url());
    ASSERT_TRUE(server.waitForRequestCount(1));

    // Before the first fetch has completed: nothing is known, and no timer runs during a fetch.
    EXPECT_FALSE(provider->getSystem("sys-a"));
    EXPECT_EQ(0u, m_timerManager.pendingTimerCount());

    server.releaseHeldRequests();
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    ASSERT_TRUE(m_log.waitFor("Updated: sys-a(true), sys-b(false)"));
    EXPECT_TRUE(lineWith("There is(are) 2 system(s) updated").contains(" DEBUG "));
    // The search is case-sensitive, so "Updated: " does not find the summary line, which ends in a
    // lowercase "updated".
    EXPECT_TRUE(lineWith("Updated: ").contains(" VERBOSE "));

    const auto a = provider->getSystem("sys-a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->id.isEmpty()); //< the id is the key of the cache
    EXPECT_EQ(QByteArray("key-a-5e1f0b"), a->authKey);
    EXPECT_TRUE(a->mediatorEnabled);
    const auto b = provider->getSystem("sys-b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->mediatorEnabled);
    EXPECT_FALSE(provider->getSystem("sys-c"));
    // Ids are compared exactly, including their case.
    EXPECT_FALSE(provider->getSystem("SYS-A"));

    const QString urlLine = lineWith("vela::cdb::api::ConnectionFactory set url ");
    EXPECT_TRUE(urlLine.contains(" ALWAYS "));
    EXPECT_TRUE(urlLine.endsWith("set url " + server.url().toString()));
    // One hour is 60 * 60 * 1000 = 3600000 ms. A filled cache does not yet prove that the timer is
    // armed, so the count has to wait for this line.
    ASSERT_TRUE(m_log.waitFor("Next update of the system list in 3600000 ms"));
    EXPECT_EQ(1u, m_timerManager.pendingTimerCount());
    expectNoSecretLogged(kTwoSystems);

    // Destruction cancels the armed refresh.
    provider.reset();
    EXPECT_EQ(0u, m_timerManager.pendingTimerCount());
}

TEST_F(CloudDataProviderTest, each_fetch_replaces_the_cache_and_a_failed_one_keeps_it)
{
    CloudDbTestServer server;
    server.setSystems(kTwoSystems);
    // At 10 ms the provider picks up each change of the server's answer by itself. The log is not
    // cleared between the steps. Each successful step therefore waits for a count not seen before
    // (2, 1, 3, 0), which an older line cannot satisfy.
    auto provider = makeProvider(server.url(), 10ms);
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));

    // A failure keeps the previous systems and the refresh goes on.
    server.setResponse(500, QByteArray());
    ASSERT_TRUE(m_log.waitFor("Error: service error"));
    EXPECT_TRUE(provider->getSystem("sys-a"));
    EXPECT_TRUE(provider->getSystem("sys-b"));

    // A system removed in the cloud database is gone after the next successful fetch.
    server.setSystems({kTwoSystems[1]});
    // This wait also shows that setSystems() ended the 500 answers, since the line needs a
    // successful fetch.
    ASSERT_TRUE(m_log.waitFor("There is(are) 1 system(s) updated"));
    EXPECT_FALSE(provider->getSystem("sys-a"));
    EXPECT_TRUE(provider->getSystem("sys-b"));

    // Two records with one id: the first one stays.
    server.setSystems({{"dup", "first-key-1", true}, {"dup", "second-key-2", false}, kTwoSystems[0]});
    // The count is of the records received, 3, while the cache ends up with two entries: dup and
    // sys-a.
    ASSERT_TRUE(m_log.waitFor("There is(are) 3 system(s) updated"));
    ASSERT_TRUE(m_log.waitFor("Updated: dup(true), sys-a(true)"));
    const auto dup = provider->getSystem("dup");
    ASSERT_TRUE(dup);
    EXPECT_EQ(QByteArray("first-key-1"), dup->authKey);
    EXPECT_TRUE(dup->mediatorEnabled);

    // An empty list empties the cache.
    server.setSystems({});
    ASSERT_TRUE(m_log.waitFor("There is(are) 0 system(s) updated"));
    EXPECT_FALSE(provider->getSystem("dup"));
    EXPECT_FALSE(provider->getSystem("sys-a"));

    // With a 10 ms interval a timer would be armed again and again, so the provider goes before
    // the count is taken.
    provider.reset();
    EXPECT_EQ(0u, m_timerManager.pendingTimerCount());
    // The key of the dropped duplicate is searched for as well: it was received even though it was
    // never served.
    expectNoSecretLogged({kTwoSystems[0], kTwoSystems[1], {"dup", "first-key-1", true}, {"dup", "second-key-2", false}});
}

TEST_F(CloudDataProviderTest, first_failure_is_a_warning_at_once_and_later_ones_follow_the_start_timeout)
{
    struct Case
    {
        std::chrono::milliseconds startTimeout;
        const char* laterLevel;
    };
    // With 1h the second failure falls within the start time-out and stays at DEBUG. With 0ms that
    // time has already passed, so the same failure is an ERROR.
    for (const Case& testCase: {Case{1h, " DEBUG "}, Case{0ms, " ERROR "}})
    {
        // Without this, the second pass would find the lines of the first: the wait would end at
        // once and the count of warnings would be 2.
        m_log.clear();
        CloudDbTestServer server;
        server.setResponse(401, QByteArray());
        auto provider = makeProvider(server.url(), 1h, testCase.startTimeout);

        // The first failure is a warning whatever the start time-out: servers are refused meanwhile.
        ASSERT_TRUE(m_log.waitFor("Error: not authorized"));
        const QString first = lineWith("Error: not authorized");
        EXPECT_TRUE(first.contains(" WARNING ")) << first.toStdString();
        EXPECT_TRUE(first.contains("System could not be found")) << first.toStdString();
        EXPECT_FALSE(provider->getSystem("sys-a"));

        // The next one (asked for at once, as SIGHUP does) follows the start time-out.
        ASSERT_TRUE(provider->refresh());
        ASSERT_TRUE(m_log.waitFor("(2 failed fetches in a row)"));
        const QString second = lineWith("(2 failed fetches in a row)");
        EXPECT_TRUE(second.contains(testCase.laterLevel)) << testCase.laterLevel;
        // The second failure adds no warning in either case, so the one from the first fetch
        // remains alone.
        EXPECT_EQ(1, m_log.count(" WARNING "));
    }
}

TEST_F(CloudDataProviderTest, refresh_fetches_at_once_and_a_success_after_failures_is_an_info_line)
{
    CloudDbTestServer server;
    server.setResponse(500, QByteArray());
    auto provider = makeProvider(server.url());
    ASSERT_TRUE(m_log.waitFor("Error: service error"));
    // Waiting for the armed timer makes sure that refresh() meets a pending timer and not a fetch
    // still in flight, which is a different path.
    ASSERT_TRUE(m_log.waitFor("Next update of the system list in 3600000 ms"));
    EXPECT_EQ(1u, m_timerManager.pendingTimerCount());

    // The refresh replaces the pending timer: the list is fetched now, and the next one is armed.
    server.setSystems(kTwoSystems);
    // The "Next update" line is the same for both fetches. Clearing the log makes the later wait
    // depend on the second one.
    m_log.clear();
    ASSERT_TRUE(provider->refresh());
    ASSERT_TRUE(m_log.waitFor("The system list is fetched again after 1 failed attempt(s): 2 system(s)"));
    EXPECT_TRUE(lineWith("is fetched again after").contains(" INFO "));
    EXPECT_TRUE(provider->getSystem("sys-a"));
    ASSERT_TRUE(m_log.waitFor("Next update of the system list in 3600000 ms"));
    // Still one: a refresh that left the old timer in place would give 2.
    EXPECT_EQ(1u, m_timerManager.pendingTimerCount());
    EXPECT_EQ(2, server.requestCount());
    expectNoSecretLogged(kTwoSystems);
}

TEST_F(CloudDataProviderTest, refresh_during_a_fetch_fetches_once_more_after_it)
{
    CloudDbTestServer server;
    server.setSystems(kTwoSystems);
    server.setHoldRequests(true);
    auto provider = makeProvider(server.url());
    ASSERT_TRUE(server.waitForRequestCount(1));

    // One fetch at a time: the refresh waits for the one in flight.
    ASSERT_TRUE(provider->refresh());
    EXPECT_EQ(1, server.requestCount());
    // Holding is switched off before the release. In the opposite order the follow-up request
    // could arrive while holding is still on and never be answered.
    server.setHoldRequests(false);
    server.releaseHeldRequests();
    ASSERT_TRUE(server.waitForRequestCount(2));
    ASSERT_TRUE(m_log.waitFor("The system list is fetched: 2 system(s)"));
    ASSERT_TRUE(m_log.waitFor("Next update of the system list in 3600000 ms"));
    EXPECT_EQ(1u, m_timerManager.pendingTimerCount());
}

TEST_F(CloudDataProviderTest, destruction_during_a_fetch_arms_no_timer)
{
    CloudDbTestServer server;
    server.setSystems(kTwoSystems);
    server.setHoldRequests(true);

    // With 1 ms, a timer armed by mistake would fire almost at once and show up as a second
    // request.
    auto provider = makeProvider(server.url(), 1ms);
    ASSERT_TRUE(server.waitForRequestCount(1));
    // The answer is released after this line, so the destructor has to return without it.
    provider.reset();

    server.releaseHeldRequests();
    EXPECT_EQ(0u, m_timerManager.pendingTimerCount());
    EXPECT_EQ(1, server.requestCount());
    EXPECT_FALSE(m_log.contains("There is(are)"));
}

TEST_F(CloudDataProviderTest, url_logging_hides_credentials_and_no_url_logs_nothing)
{
    CloudDbTestServer server;
    QUrl url = server.url();
    url.setUserInfo("someone:url-password-81");
    auto provider = makeProvider(url);
    // No wait comes before this, so the line has to be written by the time the constructor
    // returns. The absence check without a URL relies on the same.
    const QString urlLine = lineWith("vela::cdb::api::ConnectionFactory set url ");
    EXPECT_TRUE(urlLine.endsWith("set url " + server.url().toString())) << urlLine.toStdString();
    EXPECT_FALSE(m_log.contains("url-password-81"));
    provider.reset();

    m_log.clear();
    auto withoutUrl = makeProvider(boost::none);
    EXPECT_FALSE(m_log.contains("set url"));
}

TEST_F(CloudDataProviderTest, credentials_are_refused_over_plain_http_to_another_host)
{
    auto provider = makeProvider(QUrl("http://192.0.2.44:3346"));
    ASSERT_TRUE(m_log.waitFor("Error: insecure transport"));
    // The refusal is an ERROR on the very first fetch, unlike a first 401, which is a warning.
    EXPECT_TRUE(lineWith("Refusing to send the cloud database credentials").contains(" ERROR "));
    EXPECT_FALSE(provider->getSystem("sys-a"));
    expectNoSecretLogged({});
}

TEST_F(CloudDataProviderTest, file_url_is_read_again_on_every_refresh)
{
    // Declared before the provider, so the directory is still there while the provider polls it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("systems.json");
    const auto write =
        [&path](const std::vector<SystemData>& systems)
        {
            QFile file(path + ".new");
            // A failed ASSERT leaves the lambda, not the test.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(CloudDbTestServer::toJson(systems));
            file.close();
            // QFile::rename() does not replace an existing file, so the old one has to go first. A
            // fetch in between finds no file, which keeps the cache until the next attempt.
            QFile::remove(path);
            ASSERT_TRUE(QFile::rename(path + ".new", path)); //< never half-written when read
        };

    write(kTwoSystems);
    auto provider = makeProvider(QUrl::fromLocalFile(path), 10ms);
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    EXPECT_TRUE(provider->getSystem("sys-a"));

    write({kTwoSystems[0]});
    ASSERT_TRUE(m_log.waitFor("There is(are) 1 system(s) updated"));
    EXPECT_FALSE(provider->getSystem("sys-b"));

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(m_log.waitFor("Error: not found"));
    EXPECT_TRUE(provider->getSystem("sys-a"));
    expectNoSecretLogged(kTwoSystems);
}

TEST_F(CloudDataProviderTest, factory_function_can_be_replaced_and_restored)
{
    // The value tells which factory function made the object.
    struct Marker: AbstractCloudDataProvider
    {
        explicit Marker(int value): value(value) {}
        boost::optional<System> getSystem(const QByteArray&) const override { return boost::none; }
        int value;
    };
    const auto makeFunc =
        [](int value) -> AbstractCloudDataProviderFactory::FactoryFunc
        {
            return [value](const boost::optional<QUrl>&, const std::string&, const std::string&,
                std::chrono::milliseconds, std::chrono::milliseconds)
                {
                    return std::make_unique<Marker>(value);
                };
        };
    const auto create =
        []()
        {
            // The file does not exist. That does not matter to a Marker, and it gives the real
            // provider a failure to log.
            return AbstractCloudDataProviderFactory::create(
                QUrl("file:///nonexistent/systems.json"), "user", "password", 1h, 1h);
        };

    auto original = AbstractCloudDataProviderFactory::setFactoryFunc(makeFunc(1));
    // An empty result means that no replacement was set before, so the default was in use.
    EXPECT_FALSE(original);
    auto made = create();
    ASSERT_TRUE(dynamic_cast<Marker*>(made.get()));
    EXPECT_EQ(1, dynamic_cast<Marker*>(made.get())->value);

    auto previous = AbstractCloudDataProviderFactory::setFactoryFunc(makeFunc(2));
    ASSERT_TRUE(previous);
    // A function that was replaced stays usable by whoever holds it.
    auto fromPrevious = previous(boost::none, "", "", 1h, 1h);
    EXPECT_EQ(1, dynamic_cast<Marker*>(fromPrevious.get())->value);
    EXPECT_EQ(2, dynamic_cast<Marker*>(create().get())->value);

    // An empty function restores the provider that polls the cloud database.
    EXPECT_TRUE(AbstractCloudDataProviderFactory::setFactoryFunc(nullptr));
    // The factory function is static state, so the default has to be back before later tests in
    // the process create a provider.
    auto cloud = create();
    EXPECT_TRUE(dynamic_cast<CloudDataProvider*>(cloud.get()));
    ASSERT_TRUE(m_log.waitFor("Error: not found"));
}

} // namespace vela::hpm::test
