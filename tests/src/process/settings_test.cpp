#include "src/process/settings.h"

#include <cctype>
#include <functional>
#include <stdexcept>

#include <QtCore/QSysInfo>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vela::hpm::conf::test {

using namespace std::chrono;
using namespace std::chrono_literals;
using network::KeepAliveOptions;
using network::SocketAddress;

namespace {

// Expected lists go through the text constructor of SocketAddress, so a comparison tests how the
// setting's list is split, not how one address is written.
std::list<SocketAddress> endpoints(std::initializer_list<const char*> texts)
{
    std::list<SocketAddress> result;
    for (const char* text: texts)
        result.push_back(SocketAddress(QString::fromLatin1(text)));
    return result;
}

std::string text(const std::list<SocketAddress>& list)
{
    std::string result;
    for (const auto& endpoint: list)
        result += "[" + endpoint.toStdString() + "]";
    return result;
}

// An unset timeout gives "none" and a zero one "0ms", so the two can't be mistaken for each other.
// Callers may pass plain milliseconds, which convert to a set optional.
std::string text(const boost::optional<milliseconds>& value)
{
    return value ? std::to_string(value->count()) + "ms" : std::string("none");
}

std::string text(const boost::optional<KeepAliveOptions>& value)
{
    return value ? value->toString().toStdString() : std::string("none");
}

// An unset URL gives "none", while one that is set but empty would give an empty string.
std::string text(const boost::optional<QUrl>& value)
{
    return value ? value->toString().toStdString() : std::string("none");
}

// One row of the table. It may use arguments, a file, both or neither.
struct Case
{
    // Goes into SCOPED_TRACE: all rows run inside one test, so a failure needs this to tell which
    // row it came from.
    const char* name;
    std::vector<std::string> args; //< after the program path
    QByteArray fileText; //< written to a file given with --conf-file unless empty
    // Returns nothing, so a failed ASSERT inside it ends only this check and the loop goes on with
    // the next row.
    std::function<void(const Settings&)> check;
};

void checkDefaults(const Settings& s)
{
    EXPECT_EQ("", s.general().systemUserToRunUnder);
    EXPECT_EQ("/var/lib/connection_mediator", s.general().dataDir);
    EXPECT_EQ(s.general().dataDir, s.dataDir());
    EXPECT_EQ("/var/log/connection_mediator", s.logging().logDir);
    EXPECT_TRUE(s.general().cloudConnectOptions.isEmpty());
    EXPECT_EQ(10000ms, s.general().memoryTrimInterval);
    EXPECT_EQ(16u * 1024 * 1024, s.general().memoryTrimMinFree);

    EXPECT_EQ(utils::log::Level::info, s.logging().level);
    EXPECT_EQ(10u * 1024 * 1024, s.logging().maxFileSize);
    EXPECT_EQ(5u, s.logging().maxBackupCount);

    EXPECT_TRUE(s.cloudDB().runWithCloud);
    EXPECT_EQ("none", text(s.cloudDB().url));
    EXPECT_EQ("connection_mediator", s.cloudDB().user);
    EXPECT_EQ("", s.cloudDB().password);
    EXPECT_EQ(600s, s.cloudDB().updateInterval);
    EXPECT_EQ(3000s, s.cloudDB().startTimeout);

    EXPECT_EQ(text(endpoints({"0.0.0.0:3345"})), text(s.stun().addrToListenList));
    EXPECT_EQ(text(KeepAliveOptions(10s, 10s, 3)), text(s.stun().keepAliveOptions));
    EXPECT_EQ(text(milliseconds(36000000)), text(s.stun().connectionInactivityTimeout));
    EXPECT_FALSE(s.stun().alternateAddress);
    EXPECT_EQ(text(endpoints({"0.0.0.0:3355"})), text(s.http().addrToListenList));
    EXPECT_EQ("none", text(s.http().keepAliveOptions));
    EXPECT_EQ(text(milliseconds(3600000)), text(s.http().connectionInactivityTimeout));
    EXPECT_EQ(65535u, s.stun().listenBacklog);
    EXPECT_EQ(65535u, s.http().listenBacklog);
    EXPECT_EQ(1024u * 1024, s.stun().udpReceiveBufferSize);

    EXPECT_EQ(utils::db::RdbmsDriverType::sqlite, s.dbConnectionOptions().driverType);
    EXPECT_EQ("mediator_statistics.sqlite", s.dbConnectionOptions().dbName);
    EXPECT_EQ(s.general().dataDir, s.dbConnectionOptions().dataDirectory);
    EXPECT_TRUE(s.statistics().enabled);
    EXPECT_EQ(std::chrono::microseconds(200), s.statistics().commitDelay);
    EXPECT_EQ("", s.trafficRelay().url);

    const auto& p = s.connectionParameters();
    EXPECT_EQ(15000ms, p.rendezvousConnectTimeout);
    EXPECT_EQ(15000ms, p.udpTunnelKeepAliveInterval);
    EXPECT_EQ(3, p.udpTunnelKeepAliveRetries);
    EXPECT_EQ(480s, p.tunnelInactivityTimeout);
    EXPECT_EQ(network::RetryPolicy(), p.tcpReverseRetryPolicy);
    EXPECT_EQ(3000ms, p.tcpReverseHttpTimeouts.sendTimeout);
    EXPECT_EQ(3000ms, p.tcpReverseHttpTimeouts.readTimeout);
    EXPECT_EQ(0ms, p.tcpReverseHttpTimeouts.bodyTimeout);
    EXPECT_EQ(7000ms, p.connectionAckAwaitTimeout);
    EXPECT_EQ(15000ms, p.connectionResultWaitTimeout);
    EXPECT_EQ(0ms, p.udpHolePunchingStartDelay);
    EXPECT_EQ(2000ms, p.trafficRelayingStartDelay);
    EXPECT_EQ(0ms, p.directTcpConnectStartDelay);
}

} // namespace

TEST(MediatorSettings, reads_every_rule)
{
    const Case cases[] = {
        {"defaults with no file and no arguments", {}, {}, checkDefaults},
        {"update interval gives the start timeout", {"-cloud_db/updateIntervalSec", "60"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(60s, s.cloudDB().updateInterval);
                EXPECT_EQ(300s, s.cloudDB().startTimeout);
            }},
        {"explicit start timeout", {}, "[cloud_db]\nupdateIntervalSec=90\nstartTimeout=2m\n",
            [](const Settings& s)
            {
                EXPECT_EQ(90s, s.cloudDB().updateInterval);
                EXPECT_EQ(120s, s.cloudDB().startTimeout);
            }},
        {"update interval in milliseconds keeps whole seconds", {"-cloud_db/updateIntervalSec", "1500ms"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(1s, s.cloudDB().updateInterval);
                EXPECT_EQ(5s, s.cloudDB().startTimeout);
            }},
        {"memory trim off, threshold in bytes",
            {"-general/memoryTrimInterval", "0", "-general/memoryTrimMinFree", "1048576"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(0ms, s.general().memoryTrimInterval);
                EXPECT_EQ(1048576u, s.general().memoryTrimMinFree);
            }},
        {"unreadable memory trim threshold keeps the default", {"-general/memoryTrimMinFree", "-5"}, {},
            [](const Settings& s) { EXPECT_EQ(16u * 1024 * 1024, s.general().memoryTrimMinFree); }},
        {"two endpoints in order", {"-stun/addrToListenList", "0.0.0.0:3345,0.0.0.0:3346"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(text(endpoints({"0.0.0.0:3345", "0.0.0.0:3346"})), text(s.stun().addrToListenList));
            }},
        {"IPv6 endpoints and port 0", {"-http/addrToListenList", "[::1]:0,[::]:3355,127.0.0.1:0"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(text(endpoints({"[::1]:0", "[::]:3355", "127.0.0.1:0"})), text(s.http().addrToListenList));
            }},
        {"cloud endpoint without scheme", {"-cloud_db/endpoint", "10.0.0.5:3346"}, {},
            [](const Settings& s)
            {
                ASSERT_TRUE(s.cloudDB().url);
                EXPECT_EQ("http", s.cloudDB().url->scheme());
                EXPECT_EQ("10.0.0.5", s.cloudDB().url->host());
                EXPECT_EQ(3346, s.cloudDB().url->port());
            }},
        {"cloud endpoint host name without port keeps the scheme's port", {"-cloud_db/endpoint", "cdb.example.com"}, {},
            [](const Settings& s) { EXPECT_EQ("http://cdb.example.com", text(s.cloudDB().url)); }},
        {"cloud endpoint with scheme and host is used unchanged",
            {"-cloud_db/endpoint", "https://cdb.example.com:8443/base"}, {},
            [](const Settings& s) { EXPECT_EQ("https://cdb.example.com:8443/base", text(s.cloudDB().url)); }},
        {"cloud url wins over the endpoint", {}, "[cloud_db]\nurl=https://a.example.com\nendpoint=10.0.0.5:3346\n",
            [](const Settings& s) { EXPECT_EQ("https://a.example.com", text(s.cloudDB().url)); }},
        {"keep-alive texts", {"-stun/keepAliveOptions", "", "-http/keepAliveOptions", "{ 30, 5, 4 }"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ("none", text(s.stun().keepAliveOptions));
                EXPECT_EQ(text(KeepAliveOptions(30s, 5s, 4)), text(s.http().keepAliveOptions));
            }},
        {"unreadable keep-alive text", {"-stun/keepAliveOptions", "{ 1, 2 }"}, {},
            [](const Settings& s) { EXPECT_EQ("none", text(s.stun().keepAliveOptions)); }},
        {"tunnel inactivity timeout 90 s", {"-cloudConnect/tunnelInactivityTimeout", "90"}, {},
            [](const Settings& s) { EXPECT_EQ(90s, s.connectionParameters().tunnelInactivityTimeout); }},
        {"tunnel inactivity timeout 1500 ms", {"-cloudConnect/tunnelInactivityTimeout", "1500ms"}, {},
            [](const Settings& s) { EXPECT_EQ(1s, s.connectionParameters().tunnelInactivityTimeout); }},
        {"explicit data directory", {"-general/dataDir", "/srv/mediator data"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ("/srv/mediator data", s.general().dataDir);
                EXPECT_EQ("/srv/mediator data", s.dataDir());
                // The log folder of a given data directory is its "log" folder.
                EXPECT_EQ("", s.logging().logDir);
            }},
        {"older /opt folders given explicitly",
            {"-general/dataDir", "/opt/orvane/connection_mediator/var",
                "-log/logDir", "/opt/orvane/connection_mediator/var/log"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ("/opt/orvane/connection_mediator/var", s.dataDir());
                EXPECT_EQ("/opt/orvane/connection_mediator/var", s.dbConnectionOptions().dataDirectory);
                EXPECT_EQ("/opt/orvane/connection_mediator/var/log", s.logging().logDir);
            }},
        {"explicit log folder with the built-in data directory", {"-log/logDir", "/srv/logs"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ("/var/lib/connection_mediator", s.dataDir());
                EXPECT_EQ("/srv/logs", s.logging().logDir);
            }},
        {"NAT behaviour discovery address with its port, white space around",
            {"-stun/alternateAddress", " 192.0.2.2:3346 "}, {},
            [](const Settings& s)
            {
                ASSERT_TRUE(s.stun().alternateAddress);
                EXPECT_EQ(network::SocketAddress("192.0.2.2:3346"), *s.stun().alternateAddress);
            }},
        {"NAT behaviour discovery address without a port", {"-stun/alternateAddress", "192.0.2.2"}, {},
            [](const Settings& s)
            {
                ASSERT_TRUE(s.stun().alternateAddress);
                EXPECT_EQ(network::SocketAddress("192.0.2.2:0"), *s.stun().alternateAddress);
            }},
        {"optional durations switched off and unreadable",
            {"-stun/connectionInactivityTimeout", "off", "-http/connectionInactivityTimeout", "later"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ("none", text(s.stun().connectionInactivityTimeout));
                EXPECT_EQ(text(milliseconds(3600000)), text(s.http().connectionInactivityTimeout));
            }},
        {"connection parameters, integers and fallbacks", {},
            "[cloudConnect]\n"
            "rendezvousConnectTimeout=20s\n"
            "udpTunnelKeepAliveRetries=x\n"
            "tcpReverseRetryPolicy/maxCount=9\n"
            "tcpReverseRetryPolicy/initialDelay=1s\n"
            "tcpReverseRetryPolicy/delayMultiplier=-3\n"
            "tcpReverseRetryPolicy/maxDelay=bad\n"
            "tcpReverseHttpTimeouts/body=5s\n"
            "connectionAckAwaitTimeout=1500ms\n"
            "connectionResultWaitTimeout=1m\n"
            "trafficRelayingStartDelay=\n",
            [](const Settings& s)
            {
                const auto& p = s.connectionParameters();
                EXPECT_EQ(20s, p.rendezvousConnectTimeout);
                EXPECT_EQ(0, p.udpTunnelKeepAliveRetries);
                EXPECT_EQ(9u, p.tcpReverseRetryPolicy.maxRetryCount);
                EXPECT_EQ(1s, p.tcpReverseRetryPolicy.initialDelay);
                EXPECT_EQ(0u, p.tcpReverseRetryPolicy.delayMultiplier);
                EXPECT_EQ(network::RetryPolicy::kDefaultMaxDelay, p.tcpReverseRetryPolicy.maxDelay);
                EXPECT_EQ(5s, p.tcpReverseHttpTimeouts.bodyTimeout);
                EXPECT_EQ(1500ms, p.connectionAckAwaitTimeout);
                EXPECT_EQ(60s, p.connectionResultWaitTimeout);
                EXPECT_EQ(2000ms, p.trafficRelayingStartDelay);
            }},
        {"file value and command-line override both reach the settings",
            {"-stun/addrToListenList", "127.0.0.1:4000"},
            "[general]\n"
            "systemUserToRunUnder = mediator\n"
            "cloudConnectOptions = serverChecksConnectionState\n"
            "[stun]\n"
            "addrToListenList = 0.0.0.0:1\n"
            "[cloud_db]\n"
            "runWithCloud = false\n"
            "user = cm\n"
            "password = \"s3cret \"\n"
            "[stats]\n"
            "enabled = false\n"
            "[trafficRelay]\n"
            "url = http://relay.example.com\n"
            "[log]\n"
            "logLevel = DEBUG2\n"
            "maxFileSize = 1M\n"
            "maxBackupCount = 2\n"
            "[db]\n"
            "name = other.sqlite\n",
            [](const Settings& s)
            {
                EXPECT_EQ(text(endpoints({"127.0.0.1:4000"})), text(s.stun().addrToListenList));
                EXPECT_EQ("mediator", s.general().systemUserToRunUnder);
                EXPECT_TRUE(s.general().cloudConnectOptions.testFlag(api::CloudConnectOption::serverChecksConnectionState));
                EXPECT_FALSE(s.cloudDB().runWithCloud);
                EXPECT_EQ("cm", s.cloudDB().user);
                EXPECT_EQ("s3cret ", s.cloudDB().password);
                EXPECT_FALSE(s.statistics().enabled);
                EXPECT_EQ("http://relay.example.com", s.trafficRelay().url);
                EXPECT_EQ(utils::log::Level::verbose, s.logging().level);
                EXPECT_EQ(1024u * 1024, s.logging().maxFileSize);
                EXPECT_EQ(2u, s.logging().maxBackupCount);
                EXPECT_EQ("other.sqlite", s.dbConnectionOptions().dbName);
            }},
        {"backlogs and the receive buffer", {"-stun/listenBacklog", "512", "-http/listenBacklog", "64",
            "-stun/udpReceiveBufferSize", "1M"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(512u, s.stun().listenBacklog);
                EXPECT_EQ(64u, s.http().listenBacklog);
                EXPECT_EQ(1024u * 1024, s.stun().udpReceiveBufferSize);
            }},
        {"receive buffer 0 keeps the system's; a backlog beyond an int is an int's largest",
            {"-stun/udpReceiveBufferSize", "0", "-stun/listenBacklog", "99999999999"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(0u, s.stun().udpReceiveBufferSize);
                EXPECT_EQ(2147483647u, s.stun().listenBacklog);
            }},
        {"unreadable backlog and receive buffer keep their defaults",
            {"-stun/listenBacklog", "0", "-http/listenBacklog", "many", "-stun/udpReceiveBufferSize", "3G"}, {},
            [](const Settings& s)
            {
                EXPECT_EQ(65535u, s.stun().listenBacklog);
                EXPECT_EQ(65535u, s.http().listenBacklog);
                EXPECT_EQ(1024u * 1024, s.stun().udpReceiveBufferSize);
            }},
        {"commit delay 0 starts a transaction at once", {"-stats/commitDelayUs", "0"}, {},
            [](const Settings& s) { EXPECT_EQ(std::chrono::microseconds(0), s.statistics().commitDelay); }},
        {"commit delay of 100 ms is taken", {"-stats/commitDelayUs", "100000"}, {},
            [](const Settings& s) { EXPECT_EQ(std::chrono::microseconds(100000), s.statistics().commitDelay); }},
        {"a commit delay beyond 100 ms keeps the default", {"-stats/commitDelayUs", "100001"}, {},
            [](const Settings& s) { EXPECT_EQ(std::chrono::microseconds(200), s.statistics().commitDelay); }},
        {"a negative commit delay keeps the default", {"-stats/commitDelayUs", "-5"}, {},
            [](const Settings& s) { EXPECT_EQ(std::chrono::microseconds(200), s.statistics().commitDelay); }},
        {"unreadable flag set gives no flags", {"-general/cloudConnectOptions", "noSuchFlag"}, {},
            [](const Settings& s) { EXPECT_TRUE(s.general().cloudConnectOptions.isEmpty()); }},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"/path/to/bin", "-e"};
        if (!c.fileText.isEmpty())
        {
            const QString path = dir.filePath("mediator.conf");
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.fileText);
            file.close();
            args.push_back("--conf-file");
            args.push_back(path.toStdString());
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<const char*> argv;
        for (const auto& arg: args)
            argv.push_back(arg.c_str());

        Settings settings;
        settings.load(static_cast<int>(argv.size()), argv.data());
        c.check(settings);
    }
}

namespace {

/** Loads settings from `args` (after the program path) and `fileText` (when not empty). */
struct Loaded
{
    bool loaded = false;
    std::string error; //< the text of the exception, when load() threw
};

Loaded load(Settings* settings, std::vector<std::string> args, const QByteArray& fileText, const QString& path)
{
    std::vector<std::string> all = {"/path/to/bin", "-e"};
    if (!fileText.isEmpty())
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(fileText);
        file.close();
        all.push_back("--conf-file");
        all.push_back(path.toStdString());
    }
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const auto& arg: all)
        argv.push_back(arg.c_str());
    Loaded result;
    try
    {
        settings->load(static_cast<int>(argv.size()), argv.data());
        result.loaded = true;
    }
    catch (const std::runtime_error& e)
    {
        result.error = e.what();
    }
    return result;
}

} // namespace

TEST(MediatorSettings, refuses_values_that_cannot_work_and_names_them)
{
    struct RefusedCase
    {
        std::vector<std::string> args;
        QByteArray fileText;
        std::vector<std::string> expectedParts; //< each in the error text
    };
    const RefusedCase cases[] = {
        {{"-stun/addrToListenList", "127.0.0.1:99999"}, {},
            {"Invalid stun/addrToListenList \"127.0.0.1:99999\": port 99999 is out of range (0-65535)"}},
        {{"-stun/addrToListenList", "127.0.0.1:abc"}, {},
            {"Invalid stun/addrToListenList \"127.0.0.1:abc\": port \"abc\" is not a number"}},
        {{"-stun/addrToListenList", "127.0.0.1"}, {}, {"Invalid stun/addrToListenList \"127.0.0.1\": no port"}},
        {{"-stun/addrToListenList", "127.0.0.1:"}, {}, {"\"127.0.0.1:\": no port after the colon"}},
        {{"-stun/addrToListenList", "127.0.0.1:-1"}, {}, {"port \"-1\" is not a number"}},
        {{"-stun/addrToListenList", "127.0.0.1:3345,127.0.0.1:70000"}, {},
            {"Invalid stun/addrToListenList \"127.0.0.1:3345,127.0.0.1:70000\": endpoint \"127.0.0.1:70000\": port 70000"}},
        {{"-stun/addrToListenList", ""}, {}, {"Invalid stun/addrToListenList \"\": empty endpoint"}},
        {{"-http/addrToListenList", "127.0.0.1:1,,127.0.0.1:2"}, {},
            {"Invalid http/addrToListenList \"127.0.0.1:1,,127.0.0.1:2\": endpoint \"\": empty endpoint"}},
        {{"-http/addrToListenList", ":3355"}, {}, {"Invalid http/addrToListenList \":3355\": no host"}},
        {{"-http/addrToListenList", "mediator.example.com:3355"}, {},
            {"host \"mediator.example.com\" is not an IP address"}},
        {{"-http/addrToListenList", "300.1.1.1:3355"}, {}, {"host \"300.1.1.1\" is not an IP address"}},
        {{"-http/addrToListenList", " 127.0.0.1:3355"}, {}, {"host \" 127.0.0.1\" is not an IP address"}},
        {{"-http/addrToListenList", "::1"}, {}, {"no port (an IPv6 endpoint is written [address]:port)"}},
        {{"-http/addrToListenList", "[::1:3355"}, {}, {"no closing ]"}},
        {{"-http/addrToListenList", "[::1]3355"}, {}, {"\"3355\" after the address"}},
        {{}, "[stun]\naddrToListenList = 0.0.0.0:3345:1\n",
            {"Invalid stun/addrToListenList \"0.0.0.0:3345:1\": no port (an IPv6"}},
        {{"-cloud_db/endpoint", "10.0.0.5:99999"}, {},
            {"Invalid cloud_db/endpoint \"10.0.0.5:99999\": port 99999 is out of range"}},
        {{"-cloud_db/endpoint", "cdb.example.com:abc"}, {}, {"Invalid cloud_db/endpoint \"cdb.example.com:abc\": port \"abc\""}},
        {{"-cloud_db/endpoint", "cdb example:80"}, {}, {"host \"cdb example\" is neither an IP address nor a host name"}},
        {{"-cloud_db/url", "ftp://cdb.example.com"}, {}, {"Invalid cloud_db/url \"ftp://cdb.example.com\": scheme \"ftp\""}},
        {{"-cloud_db/url", "https://cdb.example.com:99999"}, {}, {"Invalid cloud_db/url \"https://cdb.example.com:99999\": not a valid URL"}},
        // The password in a URL is masked in the refusal.
        {{"-cloud_db/url", "gopher://cm:s3cret@cdb.example.com/"}, {}, {"Invalid cloud_db/url \"gopher://***@cdb.example.com/\""}},
        {{"-db/port", "70000"}, {}, {"Invalid db/port \"70000\": port 70000 is out of range"}},
        {{"-cluster/redisUrl", "http://cm:s3cret@redis.example.com"}, {}, {"Invalid cluster/redisUrl \"***\""}},
        {{"-cluster/registrationTtl", "500ms"}, {}, {"Invalid cluster/registrationTtl \"500ms\": at least 1s"}},
        {{"-cluster/instanceId", "two words"}, {}, {"Invalid cluster/instanceId \"two words\""}},
        {{"-db/port", "pg"}, {}, {"Invalid db/port \"pg\": port \"pg\" is not a number"}},
        {{"-cloud_db/updateIntervalSec", "ten"}, {},
            {"Invalid cloud_db/updateIntervalSec \"ten\": not a duration; a period of at least 1s is needed"}},
        {{"-cloud_db/updateIntervalSec", "0"}, {}, {"Invalid cloud_db/updateIntervalSec \"0\": a period of at least 1s is needed"}},
        {{"-cloud_db/updateIntervalSec", "999ms"}, {}, {"Invalid cloud_db/updateIntervalSec \"999ms\""}},
        {{}, "[cloud_db]\nupdateIntervalSec =\n", {"Invalid cloud_db/updateIntervalSec \"\": not a duration"}},
        {{"-cloudConnect/udpTunnelKeepAliveInterval", "0"}, {},
            {"Invalid cloudConnect/udpTunnelKeepAliveInterval \"0\": a period of at least 1s is needed"}},
        {{"-stun/alternateAddress", "mediator2.example.com:3346"}, {},
            {"Invalid stun/alternateAddress \"mediator2.example.com:3346\": host \"mediator2.example.com\" is not one IPv4 address"}},
        {{"-stun/alternateAddress", "0.0.0.0:0"}, {}, {"host \"0.0.0.0\" is not one IPv4 address"}},
        {{"-stun/alternateAddress", "[2001:db8::2]:3346"}, {}, {"host \"2001:db8::2\" is not one IPv4 address"}},
        {{"-stun/alternateAddress", "192.0.2.2:70000"}, {},
            {"Invalid stun/alternateAddress \"192.0.2.2:70000\": port 70000 is out of range"}},
        {{"-stun/alternateAddress", "192.0.2.2:"}, {}, {"no port after the colon"}},
        // Every refused value is named, not only the first.
        {{"-stun/addrToListenList", "127.0.0.1", "-cloud_db/updateIntervalSec", "0"}, {},
            {"Invalid stun/addrToListenList \"127.0.0.1\"", "Invalid cloud_db/updateIntervalSec \"0\""}},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.args.empty() ? c.fileText.toStdString() : c.args[0] + " " + c.args[1]);
        Settings settings;
        const Loaded result = load(&settings, c.args, c.fileText, dir.filePath("mediator.conf"));
        EXPECT_FALSE(result.loaded);
        for (const auto& part: c.expectedParts)
            EXPECT_NE(std::string::npos, result.error.find(part)) << result.error;
        EXPECT_EQ(std::string::npos, result.error.find("s3cret")) << result.error;

        // The help text is still there for whoever looks for the right value.
        auto args = c.args;
        args.push_back("--help");
        Settings helpSettings;
        EXPECT_TRUE(load(&helpSettings, args, c.fileText, dir.filePath("mediator.conf")).loaded);
        EXPECT_TRUE(helpSettings.isShowHelpRequested());
    }
}

TEST(MediatorSettings, reads_the_cluster_keys)
{
    Settings single;
    ASSERT_TRUE(load(&single, {"-stun/addrToListenList", "127.0.0.1:4000"}, {}, QString()).loaded);
    EXPECT_FALSE(single.cluster().enabled());
    EXPECT_EQ(QSysInfo::machineHostName() + ":4000", single.cluster().instanceId);

    Settings settings;
    const Loaded result = load(&settings,
        {"-cluster/redisUrl", "redis://:pw@127.0.0.1:6379/15", "-cluster/instanceId", "m-2",
            "-cluster/registrationTtl", "5s"},
        {}, QString());
    ASSERT_TRUE(result.loaded) << result.error;
    ASSERT_TRUE(settings.cluster().enabled());
    EXPECT_EQ(15, settings.cluster().redisUrl->database);
    EXPECT_EQ("m-2", settings.cluster().instanceId);
    EXPECT_EQ(5000ms, settings.cluster().registrationTtl);
}

TEST(MediatorSettings, keeps_the_fallback_of_an_unreadable_keep_alive_interval)
{
    Settings settings;
    const Loaded result = load(&settings, {"-cloudConnect/udpTunnelKeepAliveInterval", "often"}, {}, QString());
    ASSERT_TRUE(result.loaded) << result.error;
    EXPECT_EQ(15000ms, settings.connectionParameters().udpTunnelKeepAliveInterval);
}

TEST(MediatorSettings, names_unknown_keys_groups_and_arguments_with_the_nearest_known_key)
{
    struct WarningCase
    {
        std::vector<std::string> args;
        QByteArray fileText;
        const char* expectedLine; //< exactly one warning line contains it ("%1": the file path)
    };
    const WarningCase cases[] = {
        {{}, "[stun]\naddrToListenLst = 127.0.0.1:0\n",
            "Unknown settings key stun/addrToListenLst in settings file %1 is ignored; did you mean stun/addrToListenList?"},
        {{}, "[logg]\nlogLevel = debug\n",
            "Unknown settings group [logg] in settings file %1 (key logg/logLevel) is ignored; did you mean log/logLevel?"},
        {{}, "addrToListenList = 127.0.0.1:0\n",
            "Unknown settings key addrToListenList in settings file %1 is ignored; did you mean stun/addrToListenList?"},
        {{}, "[logging]\nmaxBackupCount = 3\n",
            "Unknown settings group [logging] in settings file %1 (key logging/maxBackupCount) is ignored; did you mean log/maxBackupCount?"},
        {{"-cloud_db/updateIntervalSecs", "60"}, {},
            "Unknown settings key cloud_db/updateIntervalSecs on the command line is ignored; did you mean cloud_db/updateIntervalSec?"},
        {{"-stun/addrtolistenlist", "127.0.0.1:0"}, {},
            "Unknown settings key stun/addrtolistenlist on the command line is ignored; did you mean stun/addrToListenList?"},
        {{"-cloudConect/maxSessions", "5"}, {},
            "Unknown settings group [cloudConect] on the command line (key cloudConect/maxSessions) is ignored; did you mean cloudConnect/maxSessions?"},
        {{"-zzz/qqq", "1"}, {}, "Unknown settings group [zzz] on the command line (key zzz/qqq) is ignored; no known key is close to it"},
        {{"--verison"}, {}, "Ignoring unknown command-line argument --verison; did you mean --version?"},
        {{"--conf-fil"}, {}, "Ignoring unknown command-line argument --conf-fil; did you mean --conf-file?"},
        {{"--stun/addrToListenList", "127.0.0.1:0"}, {},
            "Ignoring unknown command-line argument --stun/addrToListenList; did you mean -stun/addrToListenList?"},
        {{"--stun/addrToListenList", "127.0.0.1:0"}, {}, "Ignoring unknown command-line argument 127.0.0.1:0"},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("mediator.conf");
    for (const auto& c: cases)
    {
        QString expected = QString::fromLatin1(c.expectedLine);
        if (expected.contains(QLatin1String("%1")))
            expected = expected.arg(path);
        SCOPED_TRACE(expected.toStdString());
        vela::test::LogCapture log(utils::log::Level::warning);
        Settings settings;
        const Loaded result = load(&settings, c.args, c.fileText, path);
        EXPECT_TRUE(result.loaded) << result.error;
        EXPECT_EQ(1, log.count(expected)) << log.lines().join("\n").toStdString();
    }
}

TEST(MediatorSettings, known_keys_give_no_warning)
{
    // The keys of the test harness, a key read only when another is empty, and every key the
    // sample settings file documents, all uncommented.
    QFile sample(QStringLiteral(VELA_SOURCE_DIR "/conf/connection_mediator.conf"));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    QByteArray uncommented;
    int documentedKeys = 0;
    for (const QByteArray& line: sample.readAll().split('\n'))
    {
        const bool isCommentedKey = line.startsWith("; ") && line.size() > 2 && std::isalpha(line[2])
            && line.contains(" = ") && !line.mid(2, line.indexOf(" = ") - 2).contains(' ');
        if (isCommentedKey)
            ++documentedKeys;
        uncommented += (isCommentedKey ? line.mid(2) : line) + '\n';
    }
    ASSERT_LT(50, documentedKeys);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vela::test::LogCapture log(utils::log::Level::warning);
    Settings settings;
    const Loaded result = load(&settings,
        {"-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0",
            "-general/dataDir", dir.path().toStdString(), "-cloud_db/runWithCloud", "false",
            "-log/logLevel", "DEBUG2", "-cloud_db/url", "https://cdb.example.com", "-cloud_db/endpoint", "10.0.0.5:1"},
        uncommented, dir.filePath("sample.conf"));
    EXPECT_TRUE(result.loaded) << result.error;
    EXPECT_EQ(0, log.count("Unknown settings")) << log.lines().join("\n").toStdString();
    EXPECT_EQ(0, log.count("unknown command-line argument")) << log.lines().join("\n").toStdString();
}

TEST(MediatorSettings, help_lists_every_key_with_its_default)
{
    Settings settings;
    const char* argv[] = {"/path/to/bin", "--help"};
    settings.load(2, argv);
    ASSERT_TRUE(settings.isShowHelpRequested());
    const QString help = settings.cmdLineArgsHelp();
    for (const char* line: {
        "general/systemUserToRunUnder = \"\"",
        "general/dataDir = \"/var/lib/connection_mediator\"",
        "log/logLevel = \"info\"",
        "log/maxFileSize = \"10485760\"",
        "cloud_db/runWithCloud = \"true\"",
        "cloud_db/endpoint = \"\"",
        "cloud_db/user = \"connection_mediator\"",
        "cloud_db/updateIntervalSec = \"600\"",
        "cloud_db/startTimeout = \"3000\"",
        "stun/addrToListenList = \"0.0.0.0:3345\"",
        "stun/keepAliveOptions = \"{ 10, 10, 3 }\"",
        "stun/connectionInactivityTimeout = \"10h\"",
        "stun/alternateAddress = \"\"",
        "http/addrToListenList = \"0.0.0.0:3355\"",
        "http/connectionInactivityTimeout = \"1h\"",
        "db/driverName = \"sqlite\"",
        "db/name = \"mediator_statistics.sqlite\"",
        "stats/enabled = \"true\"",
        "cloudConnect/tunnelInactivityTimeout = \"8m\"",
        "cloudConnect/tcpReverseRetryPolicy/maxCount = \"7\"",
        "cloudConnect/connectionAckAwaitTimeout = \"7s\"",
        "cloudConnect/connectionResultWaitTimeout = \"15s\"",
        "cloudConnect/directTcpConnectStartDelay = \"0ms\"",
        "trafficRelay/url = \"\"",
        "cloudConnect/udpTunnelKeepAliveInterval = \"15s\"",
        "--version"})
    {
        EXPECT_TRUE(help.contains(QLatin1String(line))) << line;
    }
}

} // namespace vela::hpm::conf::test
