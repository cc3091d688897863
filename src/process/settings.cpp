#include "settings.h"

#include <limits>
#include <type_traits>

#include "platform/utils/app_info.h"
#include "platform/utils/duration_parser.h"
#include "platform/utils/log/log.h"
#include "src/process/libconnection_mediator_app_info.h"

namespace vela::hpm::conf {

using namespace std::chrono;
using vela::utils::durationToString;
using vela::utils::parseOptionalTimerDuration;
using vela::utils::parseTimerDuration;

namespace {

const QString kDefaultStunEndpoint = QStringLiteral("0.0.0.0:3345");
const QString kDefaultHttpEndpoint = QStringLiteral("0.0.0.0:3355");
const QString kDefaultStunKeepAlive = QStringLiteral("{ 10, 10, 3 }");
const QString kDefaultCloudUser = QStringLiteral("connection_mediator");
const QString kDefaultUpdateInterval = QStringLiteral("600");
constexpr milliseconds kDefaultStunInactivityTimeout = hours(10);
constexpr milliseconds kDefaultHttpInactivityTimeout = hours(1);
const QString kDefaultDbName = QStringLiteral("mediator_statistics.sqlite");

} // namespace

Settings::Settings():
    BasicServiceSettings(
        vela::utils::AppInfo::organizationNameForSettings(),
        KwLibConnectionMediatorAppInfo::applicationName(),
        QString::fromLatin1(kModuleName))
{
    m_logging.level = vela::utils::log::Level::info;
    m_logging.maxFileSize = static_cast<std::uint32_t>(vela::utils::stringToBytesConst("10M"));
    m_logging.maxBackupCount = 5;

    m_dbConnectionOptions.driverType = vela::utils::db::RdbmsDriverType::sqlite;
    m_dbConnectionOptions.dbName = kDefaultDbName;
}

void Settings::loadSettings()
{
    loadGeneral();
    m_logging.load(settings(), QStringLiteral("log"));
    loadCloudDb();
    loadStun();
    loadHttp();
    loadDbConnectionOptions();
    loadStatistics();
    loadConnectionParameters();
    loadTrafficRelay();

    const QString defaultDataDir = QStringLiteral("/opt/%1/%2/var")
        .arg(vela::utils::AppInfo::linuxOrganizationName(), QString::fromLatin1(kModuleName));
    setHelpDefault("general/dataDir", defaultDataDir);
    if (m_general.dataDir.isEmpty())
        m_general.dataDir = defaultDataDir;
    // A relative SQLite file name lands in the data directory.
    if (m_dbConnectionOptions.dataDirectory.isEmpty())
        m_dbConnectionOptions.dataDirectory = m_general.dataDir;
}

void Settings::loadGeneral()
{
    m_general.systemUserToRunUnder = readText("general/systemUserToRunUnder", QString());
    m_general.dataDir = readText("general/dataDir", QString());

    const QString optionsText = readText("general/cloudConnectOptions", QString());
    api::CloudConnectOptions options;
    if (!api::deserialize(optionsText, &options))
    {
        VELA_WARNING(this, "Unreadable general/cloudConnectOptions \"%1\"; using no options", optionsText);
        options = api::CloudConnectOptions();
    }
    m_general.cloudConnectOptions = options;
}

void Settings::loadCloudDb()
{
    m_cloudDb.runWithCloud = readBool("cloud_db/runWithCloud", true);

    m_cloudDb.url = boost::none;
    const QString urlText = readText("cloud_db/url", QString());
    if (!urlText.isEmpty())
    {
        m_cloudDb.url = QUrl(urlText);
    }
    else
    {
        const QString endpointText = readText("cloud_db/endpoint", QString());
        if (!endpointText.isEmpty())
        {
            QUrl url(endpointText);
            if (url.host().isEmpty() || url.scheme().isEmpty())
            {
                const network::SocketAddress endpoint(endpointText);
                url = QUrl();
                url.setScheme(QStringLiteral("http"));
                url.setHost(endpoint.address().toString());
                // Without a port in the text the scheme's own port is used, not port 0.
                if (endpoint.port() != 0)
                    url.setPort(endpoint.port());
            }
            m_cloudDb.url = url;
        }
    }

    m_cloudDb.user = readText("cloud_db/user", kDefaultCloudUser);
    m_cloudDb.password = readText("cloud_db/password", QString());
    m_cloudDb.updateInterval = duration_cast<seconds>(
        parseTimerDuration(readText("cloud_db/updateIntervalSec", kDefaultUpdateInterval), milliseconds::zero()));
    m_cloudDb.startTimeout = duration_cast<seconds>(parseTimerDuration(
        readText("cloud_db/startTimeout", QString::number(m_cloudDb.updateInterval.count() * 5)),
        milliseconds::zero()));
}

void Settings::loadStun()
{
    m_stun.addrToListenList.clear();
    readEndpointList(readText("stun/addrToListenList", kDefaultStunEndpoint), &m_stun.addrToListenList);
    m_stun.keepAliveOptions = network::KeepAliveOptions::fromString(
        readText("stun/keepAliveOptions", kDefaultStunKeepAlive));
    m_stun.connectionInactivityTimeout =
        readOptionalDuration("stun/connectionInactivityTimeout", kDefaultStunInactivityTimeout);

    m_stun.maxQueuedOutgoingBytes =
        readByteCount("stun/maxQueuedOutgoingBytes", Stun::kDefaultMaxQueuedOutgoingBytes);
    m_stun.incompleteMessageTimeout =
        readDuration("stun/incompleteMessageTimeout", Stun::kDefaultIncompleteMessageTimeout);
    m_stun.maxConnectionsPerAddress = readCountOrZero("stun/maxConnectionsPerAddress", 0);
    m_stun.maxEndpointsPerPing = readCount("stun/maxEndpointsPerPing", Stun::kDefaultMaxEndpointsPerPing);
    m_stun.maxBoundClientsPerConnection =
        readCount("stun/maxBoundClientsPerConnection", Stun::kDefaultMaxBoundClientsPerConnection);
    m_stun.maxBoundClientsPerAddress =
        readCount("stun/maxBoundClientsPerAddress", Stun::kDefaultMaxBoundClientsPerAddress);
    m_stun.maxBoundClients = readCount("stun/maxBoundClients", Stun::kDefaultMaxBoundClients);
    m_stun.udpClientBindLifetime =
        readDuration("stun/udpClientBindLifetime", Stun::kDefaultUdpClientBindLifetime);
    m_stun.replayMemorySize = readCount("stun/replayMemorySize", Stun::kDefaultReplayMemorySize);
    m_stun.replayMemoryTime = readDuration("stun/replayMemoryTime", Stun::kDefaultReplayMemoryTime);
}

void Settings::loadHttp()
{
    m_http.addrToListenList.clear();
    readEndpointList(readText("http/addrToListenList", kDefaultHttpEndpoint), &m_http.addrToListenList);
    m_http.keepAliveOptions = network::KeepAliveOptions::fromString(
        readText("http/keepAliveOptions", QString()));
    m_http.connectionInactivityTimeout =
        readOptionalDuration("http/connectionInactivityTimeout", kDefaultHttpInactivityTimeout);
    m_http.maxQueuedOutgoingBytes =
        readByteCount("http/maxQueuedOutgoingBytes", Http::kDefaultMaxQueuedOutgoingBytes);
    m_http.maxConcurrentEndpointChecks =
        readCount("http/maxConcurrentEndpointChecks", Http::kDefaultMaxConcurrentEndpointChecks);
    m_http.reportAllowedNetworks = readText("http/reportAllowedNetworks", m_http.reportAllowedNetworks);
}

void Settings::loadDbConnectionOptions()
{
    // The loader asks for its keys without defaults: the help text gets ours.
    const auto& db = m_dbConnectionOptions;
    setHelpDefault("db/driverName", vela::utils::db::toString(db.driverType));
    setHelpDefault("db/name", db.dbName);
    setHelpDefault("db/hostName", db.hostName);
    setHelpDefault("db/port", QString::number(db.port));
    setHelpDefault("db/userName", db.userName);
    setHelpDefault("db/password", QString());
    setHelpDefault("db/connectOptions", db.connectOptions);
    setHelpDefault("db/maxConnections", QString::number(db.maxConnectionCount));
    m_dbConnectionOptions.loadFromSettings(settings());
}

void Settings::loadStatistics()
{
    m_statistics.enabled = readBool("stats/enabled", true);
    m_statistics.maxQueuedRecords =
        readCount("stats/maxQueuedRecords", Statistics::kDefaultMaxQueuedRecords);
    m_statistics.maxRecordsPerTransaction =
        readCount("stats/maxRecordsPerTransaction", Statistics::kDefaultMaxRecordsPerTransaction);
    m_statistics.maxConcurrentReports =
        readCount("stats/maxConcurrentReports", Statistics::kDefaultMaxConcurrentReports);
}

void Settings::loadConnectionParameters()
{
    using Base = api::ConnectionParameters;
    auto& params = m_connectionParameters;

    params.rendezvousConnectTimeout = readDuration(
        "cloudConnect/rendezvousConnectTimeout", Base::kDefaultRendezvousConnectTimeout);
    params.udpTunnelKeepAliveInterval = readDuration(
        "cloudConnect/udpTunnelKeepAliveInterval", Base::kDefaultUdpTunnelKeepAliveInterval);
    params.udpTunnelKeepAliveRetries = readInteger<int>(
        "cloudConnect/udpTunnelKeepAliveRetries", Base::kDefaultUdpTunnelKeepAliveRetries);
    params.tunnelInactivityTimeout = duration_cast<seconds>(readDuration(
        "cloudConnect/tunnelInactivityTimeout", duration_cast<milliseconds>(Base::kDefaultTunnelInactivityTimeout)));

    params.tcpReverseRetryPolicy.maxRetryCount = readInteger<std::uint32_t>(
        "cloudConnect/tcpReverseRetryPolicy/maxCount", network::RetryPolicy::kDefaultMaxRetryCount);
    params.tcpReverseRetryPolicy.initialDelay = readDuration(
        "cloudConnect/tcpReverseRetryPolicy/initialDelay", network::RetryPolicy::kDefaultInitialDelay);
    params.tcpReverseRetryPolicy.delayMultiplier = readInteger<std::uint32_t>(
        "cloudConnect/tcpReverseRetryPolicy/delayMultiplier", network::RetryPolicy::kDefaultDelayMultiplier);
    params.tcpReverseRetryPolicy.maxDelay = readDuration(
        "cloudConnect/tcpReverseRetryPolicy/maxDelay", network::RetryPolicy::kDefaultMaxDelay);

    params.tcpReverseHttpTimeouts.sendTimeout = readDuration(
        "cloudConnect/tcpReverseHttpTimeouts/send", milliseconds(3000));
    params.tcpReverseHttpTimeouts.readTimeout = readDuration(
        "cloudConnect/tcpReverseHttpTimeouts/read", milliseconds(3000));
    params.tcpReverseHttpTimeouts.bodyTimeout = readDuration(
        "cloudConnect/tcpReverseHttpTimeouts/body", milliseconds::zero());

    params.connectionAckAwaitTimeout = readDuration(
        "cloudConnect/connectionAckAwaitTimeout", ConnectionParameters::kDefaultConnectionAckAwaitTimeout);
    params.connectionResultWaitTimeout = readDuration(
        "cloudConnect/connectionResultWaitTimeout", ConnectionParameters::kDefaultConnectionResultWaitTimeout);
    params.maxSessionsPerServer = readCount(
        "cloudConnect/maxSessionsPerServer", ConnectionParameters::kDefaultMaxSessionsPerServer);
    params.maxSessions = readCount("cloudConnect/maxSessions", ConnectionParameters::kDefaultMaxSessions);
    params.reportedSessionMemorySize = readCount(
        "cloudConnect/reportedSessionMemorySize", ConnectionParameters::kDefaultReportedSessionMemorySize);
    params.reportedSessionMemoryTime = readDuration(
        "cloudConnect/reportedSessionMemoryTime", ConnectionParameters::kDefaultReportedSessionMemoryTime);

    params.udpHolePunchingStartDelay = readDuration(
        "cloudConnect/udpHolePunchingStartDelay", Base::kDefaultUdpHolePunchingStartDelay);
    params.trafficRelayingStartDelay = readDuration(
        "cloudConnect/trafficRelayingStartDelay", Base::kDefaultTrafficRelayingStartDelay);
    params.directTcpConnectStartDelay = readDuration(
        "cloudConnect/directTcpConnectStartDelay", Base::kDefaultDirectTcpConnectStartDelay);
}

void Settings::loadTrafficRelay()
{
    m_trafficRelay.url = readText("trafficRelay/url", QString());
}

void Settings::readEndpointList(const QString& text, std::list<network::SocketAddress>* out)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& part: parts)
        out->push_back(network::SocketAddress(part));
}

QString Settings::readText(const QString& key, const QString& defaultValue)
{
    return value(key, defaultValue).toString();
}

bool Settings::readBool(const QString& key, bool defaultValue)
{
    const QString text = readText(key, defaultValue ? QStringLiteral("true") : QStringLiteral("false"));
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("1") || word == QLatin1String("yes")
        || word == QLatin1String("on"))
    {
        return true;
    }
    if (word == QLatin1String("false") || word == QLatin1String("0") || word == QLatin1String("no")
        || word == QLatin1String("off"))
    {
        return false;
    }
    VELA_WARNING(this, "Unreadable %1 \"%2\"; using %3", key, text, defaultValue);
    return defaultValue;
}

milliseconds Settings::readDuration(const QString& key, milliseconds fallback)
{
    setHelpDefault(key, durationToString(fallback));
    return parseTimerDuration(value(key).toString(), fallback);
}

boost::optional<milliseconds> Settings::readOptionalDuration(const QString& key, milliseconds fallback)
{
    setHelpDefault(key, durationToString(fallback));
    return parseOptionalTimerDuration(value(key).toString(), fallback);
}

template<typename Integer>
Integer Settings::readInteger(const QString& key, Integer defaultValue)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    bool ok = false;
    if constexpr (std::is_signed_v<Integer>)
    {
        const qlonglong number = text.toLongLong(&ok);
        if (ok && number >= std::numeric_limits<Integer>::min() && number <= std::numeric_limits<Integer>::max())
            return static_cast<Integer>(number);
    }
    else
    {
        const qulonglong number = text.toULongLong(&ok);
        if (ok && !text.startsWith(QLatin1Char('-')) && number <= std::numeric_limits<Integer>::max())
            return static_cast<Integer>(number);
    }
    VELA_WARNING(this, "Unreadable %1 \"%2\"; using 0", key, text);
    return 0;
}

std::size_t Settings::readCount(const QString& key, std::size_t defaultValue)
{
    return readCountOfAtLeast(key, defaultValue, 1);
}

std::size_t Settings::readCountOrZero(const QString& key, std::size_t defaultValue)
{
    return readCountOfAtLeast(key, defaultValue, 0);
}

std::size_t Settings::readCountOfAtLeast(const QString& key, std::size_t defaultValue, std::size_t minimum)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    bool ok = false;
    const qulonglong number = text.toULongLong(&ok);
    if (ok && number >= minimum && !text.startsWith(QLatin1Char('-')))
        return static_cast<std::size_t>(number);
    VELA_WARNING(this, "Unreadable %1 \"%2\" (a count of at least %3); using %4",
        key, text, static_cast<qulonglong>(minimum), static_cast<qulonglong>(defaultValue));
    return defaultValue;
}

std::size_t Settings::readByteCount(const QString& key, std::size_t defaultValue)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    const quint64 bytes = vela::utils::stringToBytes(text, 0);
    if (bytes > 0)
        return static_cast<std::size_t>(bytes);
    VELA_WARNING(this, "Unreadable %1 \"%2\" (a byte count of at least 1); using %3",
        key, text, static_cast<qulonglong>(defaultValue));
    return defaultValue;
}

} // namespace vela::hpm::conf
