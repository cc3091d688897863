#include "settings.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <QtCore/QSysInfo>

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
/** Shortest refresh period: a shorter one would keep a thread (or a peer) busy repeating. */
constexpr milliseconds kMinimumPeriod = seconds(1);

/** A "host:port" text cut at its colon; `port` is null without one. */
struct EndpointParts
{
    QString host;
    QString port; //< null: no port part
    QString problem; //< why the text cannot be cut; empty when it can
    bool bareIpV6 = false; //< several colons and no brackets
};

EndpointParts splitEndpoint(const QString& text)
{
    EndpointParts parts;
    if (text.startsWith(QLatin1Char('[')))
    {
        const int closing = text.indexOf(QLatin1Char(']'));
        if (closing < 0)
        {
            parts.problem = QStringLiteral("no closing ] after the IPv6 address");
            return parts;
        }
        parts.host = text.mid(1, closing - 1);
        const QString rest = text.mid(closing + 1);
        if (rest.isEmpty())
            return parts;
        if (!rest.startsWith(QLatin1Char(':')))
        {
            parts.problem = QStringLiteral("\"%1\" after the address, where \":port\" belongs").arg(rest);
            return parts;
        }
        parts.port = rest.mid(1);
        return parts;
    }

    const int colons = text.count(QLatin1Char(':'));
    if (colons == 0)
    {
        parts.host = text;
    }
    else if (colons == 1)
    {
        const int colon = text.indexOf(QLatin1Char(':'));
        parts.host = text.left(colon);
        parts.port = text.mid(colon + 1);
    }
    else
    {
        parts.host = text;
        parts.bareIpV6 = true;
    }
    return parts;
}

/** Why `port` is not a port number; empty when it is one. */
QString portProblem(const QString& port)
{
    if (port.isEmpty())
        return QStringLiteral("no port after the colon");
    for (const QChar c: port)
    {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return QStringLiteral("port \"%1\" is not a number").arg(port);
    }
    if (port.size() > 5 || port.toUInt() > 65535)
        return QStringLiteral("port %1 is out of range (0-65535)").arg(port);
    return QString();
}

/** Why `text` is not an endpoint a listener can bind; empty when it is one. */
QString listenEndpointProblem(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("empty endpoint");
    const EndpointParts parts = splitEndpoint(text);
    if (!parts.problem.isEmpty())
        return parts.problem;
    if (parts.port.isNull())
    {
        return parts.bareIpV6
            ? QStringLiteral("no port (an IPv6 endpoint is written [address]:port)")
            : QStringLiteral("no port (write host:port; port 0 lets the system choose)");
    }
    const QString port = portProblem(parts.port);
    if (!port.isEmpty())
        return port;
    if (parts.host.isEmpty())
        return QStringLiteral("no host (0.0.0.0 listens on every IPv4 address)");
    if (!network::HostAddress(parts.host).isIpAddress())
        return QStringLiteral("host \"%1\" is not an IP address").arg(parts.host);
    return QString();
}

bool isHostName(const QString& host)
{
    if (host.isEmpty() || host.size() > 253 || host.startsWith(QLatin1Char('.'))
        || host.startsWith(QLatin1Char('-')))
    {
        return false;
    }
    for (const QChar c: host)
    {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_');
        if (!allowed)
            return false;
    }
    return true;
}

/** Why `text` is not "host[:port]" of a server to reach; empty when it is one. */
QString serverEndpointProblem(const QString& text)
{
    const EndpointParts parts = splitEndpoint(text);
    if (!parts.problem.isEmpty())
        return parts.problem;
    if (!parts.port.isNull())
    {
        const QString port = portProblem(parts.port);
        if (!port.isEmpty())
            return port;
    }
    if (parts.host.isEmpty())
        return QStringLiteral("no host");
    if (!network::HostAddress(parts.host).isIpAddress() && !isHostName(parts.host))
        return QStringLiteral("host \"%1\" is neither an IP address nor a host name").arg(parts.host);
    return QString();
}

/** Why `text` is not "IPv4[:port]" of a second address of this host; empty when it is one. */
QString alternateAddressProblem(const QString& text)
{
    const EndpointParts parts = splitEndpoint(text);
    if (!parts.problem.isEmpty())
        return parts.problem;
    if (!parts.port.isNull())
    {
        const QString port = portProblem(parts.port);
        if (!port.isEmpty())
            return port;
    }
    const network::HostAddress host(parts.host);
    if (!host.isIpV4() || host.isAny())
        return QStringLiteral("host \"%1\" is not one IPv4 address (write IPv4[:port])").arg(parts.host);
    return QString();
}

/** Why `url` is not a cloud database URL the system list can be fetched from; empty when it is one. */
QString cloudUrlProblem(const QUrl& url)
{
    // QUrl's own error text repeats the URL, password included: it is not used.
    if (!url.isValid())
        return QStringLiteral("not a valid URL");
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty())
        return QStringLiteral("no scheme (http://, https:// or file://)");
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file"))
        return QStringLiteral("scheme \"%1\" is not http, https or file").arg(url.scheme());
    if (scheme == QLatin1String("file"))
        return url.path().isEmpty() ? QStringLiteral("no file path") : QString();
    if (url.host().isEmpty())
        return QStringLiteral("no host");
    return QString();
}

/** `text` with the user and password of a URL ("scheme://user:password@host") masked. */
QString withoutUserInfo(const QString& text)
{
    const int schemeEnd = text.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return text;
    const int authorityStart = schemeEnd + 3;
    int authorityEnd = text.indexOf(QLatin1Char('/'), authorityStart);
    if (authorityEnd < 0)
        authorityEnd = static_cast<int>(text.size());
    const int at = text.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at < authorityStart)
        return text;
    return text.left(authorityStart) + QStringLiteral("***") + text.mid(at);
}

} // namespace

// Only the log and database groups get their defaults here, since those groups are loaded by
// platform code that is not passed the mediator's own defaults. The other groups take theirs from
// the loaders or from the member initializers in the header.
Settings::Settings():
    BasicServiceSettings(
        vela::utils::AppInfo::organizationNameForSettings(),
        KwLibConnectionMediatorAppInfo::applicationName(),
        QString::fromLatin1(kModuleName))
{
    m_logging.level = vela::utils::log::Level::info;
    // The cast narrows to 32 bits, so a larger constant here must stay under 4 GiB or it would
    // wrap.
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
    loadCluster();

    // The conventional places of a system service; any other folder (the older
    // /opt/orvane/connection_mediator/var among them) is used when given.
    const QString defaultDataDir = QStringLiteral("/var/lib/%1").arg(QString::fromLatin1(kModuleName));
    const QString defaultLogDir = QStringLiteral("/var/log/%1").arg(QString::fromLatin1(kModuleName));
    setHelpDefault("general/dataDir", defaultDataDir);
    if (m_general.dataDir.isEmpty())
    {
        m_general.dataDir = defaultDataDir;
        // Logs of the built-in data directory go to the system's log folder; a data directory
        // that is given keeps them in its "log" folder.
        if (m_logging.logDir.isEmpty())
            m_logging.logDir = defaultLogDir;
    }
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

    m_general.drainTimeout = readDuration("general/drainTimeout", General::kDefaultDrainTimeout);
    m_general.memoryTrimInterval =
        readDuration("general/memoryTrimInterval", General::kDefaultMemoryTrimInterval);
    m_general.memoryTrimMinFree =
        readCountOrZero("general/memoryTrimMinFree", General::kDefaultMemoryTrimMinFree);
}

void Settings::loadCloudDb()
{
    m_cloudDb.runWithCloud = readBool("cloud_db/runWithCloud", true);

    m_cloudDb.url = boost::none;
    // Read only when cloud_db/url is empty, but a known key all the same.
    setHelpDefault("cloud_db/endpoint", QString());
    const QString urlText = readText("cloud_db/url", QString());
    if (!urlText.isEmpty())
    {
        m_cloudDb.url = QUrl(urlText);
        const QString problem = cloudUrlProblem(*m_cloudDb.url);
        if (!problem.isEmpty())
            refuseValue("cloud_db/url", withoutUserInfo(urlText), problem);
    }
    else
    {
        const QString endpointText = readText("cloud_db/endpoint", QString());
        if (!endpointText.isEmpty())
        {
            QUrl url(endpointText);
            if (url.host().isEmpty() || url.scheme().isEmpty())
            {
                const QString problem = serverEndpointProblem(endpointText);
                if (!problem.isEmpty())
                    refuseValue("cloud_db/endpoint", endpointText, problem);
                const network::SocketAddress endpoint(endpointText);
                url = QUrl();
                url.setScheme(QStringLiteral("http"));
                url.setHost(endpoint.address().toString());
                // Without a port in the text the scheme's own port is used, not port 0.
                if (endpoint.port() != 0)
                    url.setPort(endpoint.port());
            }
            else
            {
                const QString problem = cloudUrlProblem(url);
                if (!problem.isEmpty())
                    refuseValue("cloud_db/endpoint", withoutUserInfo(endpointText), problem);
            }
            m_cloudDb.url = url;
        }
    }

    m_cloudDb.user = readText("cloud_db/user", kDefaultCloudUser);
    m_cloudDb.password = readText("cloud_db/password", QString());
    m_cloudDb.updateInterval = duration_cast<seconds>(readPeriod("cloud_db/updateIntervalSec",
        readText("cloud_db/updateIntervalSec", kDefaultUpdateInterval), milliseconds::zero()));
    m_cloudDb.startTimeout = duration_cast<seconds>(parseTimerDuration(
        readText("cloud_db/startTimeout", QString::number(m_cloudDb.updateInterval.count() * 5)),
        milliseconds::zero()));
}

void Settings::loadStun()
{
    m_stun.addrToListenList.clear();
    const QString endpoints = readText("stun/addrToListenList", kDefaultStunEndpoint);
    checkListenEndpoints("stun/addrToListenList", endpoints);
    readEndpointList(endpoints, &m_stun.addrToListenList);
    m_stun.keepAliveOptions = network::KeepAliveOptions::fromString(
        readText("stun/keepAliveOptions", kDefaultStunKeepAlive));
    m_stun.connectionInactivityTimeout =
        readOptionalDuration("stun/connectionInactivityTimeout", kDefaultStunInactivityTimeout);
    const QString alternateAddress = readText("stun/alternateAddress", QString()).trimmed();
    m_stun.alternateAddress = boost::none;
    if (!alternateAddress.isEmpty())
    {
        const QString problem = alternateAddressProblem(alternateAddress);
        if (!problem.isEmpty())
            refuseValue("stun/alternateAddress", alternateAddress, problem);
        else
            m_stun.alternateAddress = network::SocketAddress(alternateAddress);
    }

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
    m_stun.listenBacklog = readListenBacklog("stun/listenBacklog");
    m_stun.udpReceiveBufferSize = readByteCountOrZero(
        "stun/udpReceiveBufferSize", Stun::kDefaultUdpReceiveBufferSize);
}

void Settings::loadCluster()
{
    using cluster::ClusterSettings;
    setHelpDefault("cluster/redisUrl", QString());
    setHelpDefault("cluster/instanceId", QStringLiteral("<host name>:<STUN port>"));
    setHelpDefault("cluster/registrationTtl", durationToString(ClusterSettings::kDefaultRegistrationTtl));
    setHelpDefault("cluster/maxPendingOperations", QString::number(ClusterSettings::kDefaultMaxPendingOperations));
    setHelpDefault("cluster/maxMessageBytes", QString::number(ClusterSettings::kDefaultMaxMessageBytes));
    setHelpDefault("cluster/maxForwardedSessions", QString::number(ClusterSettings::kDefaultMaxForwardedSessions));
    setHelpDefault("cluster/maxRemoteClientBinds", QString::number(ClusterSettings::kDefaultMaxRemoteClientBinds));
    const int stunPort = m_stun.addrToListenList.empty() ? 0 : m_stun.addrToListenList.front().port();
    m_cluster = ClusterSettings::read(
        [this](const QString& key) { return value(key).toString(); },
        QSysInfo::machineHostName(), stunPort,
        [this](const QString& key, const QString& text, const QString& reason)
        { refuseValue(key, text, reason); });
}

void Settings::loadHttp()
{
    m_http.addrToListenList.clear();
    const QString endpoints = readText("http/addrToListenList", kDefaultHttpEndpoint);
    checkListenEndpoints("http/addrToListenList", endpoints);
    readEndpointList(endpoints, &m_http.addrToListenList);
    m_http.keepAliveOptions = network::KeepAliveOptions::fromString(
        readText("http/keepAliveOptions", QString()));
    m_http.connectionInactivityTimeout =
        readOptionalDuration("http/connectionInactivityTimeout", kDefaultHttpInactivityTimeout);
    m_http.maxQueuedOutgoingBytes =
        readByteCount("http/maxQueuedOutgoingBytes", Http::kDefaultMaxQueuedOutgoingBytes);
    m_http.maxConcurrentEndpointChecks =
        readCount("http/maxConcurrentEndpointChecks", Http::kDefaultMaxConcurrentEndpointChecks);
    m_http.maxWaitingReports = readCount("http/maxWaitingReports", Http::kDefaultMaxWaitingReports);
    m_http.reportAllowedNetworks = readText("http/reportAllowedNetworks", m_http.reportAllowedNetworks);
    m_http.listenBacklog = readListenBacklog("http/listenBacklog");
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
    // The loader would keep its default port for a bad one and connect somewhere else.
    const QString portText = value("db/port").toString().trimmed();
    const QString problem = portText.isEmpty() ? QString() : portProblem(portText);
    if (!problem.isEmpty())
        refuseValue("db/port", portText, problem);
}

void Settings::loadStatistics()
{
    m_statistics.enabled = readBool("stats/enabled", true);
    m_statistics.maxQueuedRecords =
        readCount("stats/maxQueuedRecords", Statistics::kDefaultMaxQueuedRecords);
    m_statistics.maxRecordsPerTransaction =
        readCount("stats/maxRecordsPerTransaction", Statistics::kDefaultMaxRecordsPerTransaction);
    const std::size_t commitDelayUs =
        readCountOrZero("stats/commitDelayUs", Statistics::kDefaultCommitDelay.count());
    if (commitDelayUs <= static_cast<std::size_t>(Statistics::kMaxCommitDelay.count()))
    {
        m_statistics.commitDelay = std::chrono::microseconds(commitDelayUs);
    }
    else
    {
        // Every result answer waits for its commit: a long delay would hold every session back.
        VELA_WARNING(this, "Unreadable stats/commitDelayUs \"%1\" (at most %2 microseconds); using %3",
            static_cast<qulonglong>(commitDelayUs), static_cast<qlonglong>(Statistics::kMaxCommitDelay.count()),
            static_cast<qlonglong>(Statistics::kDefaultCommitDelay.count()));
        m_statistics.commitDelay = Statistics::kDefaultCommitDelay;
    }
    m_statistics.maxConcurrentReports =
        readCount("stats/maxConcurrentReports", Statistics::kDefaultMaxConcurrentReports);
}

void Settings::loadConnectionParameters()
{
    using Base = api::ConnectionParameters;
    auto& params = m_connectionParameters;

    params.rendezvousConnectTimeout = readDuration(
        "cloudConnect/rendezvousConnectTimeout", Base::kDefaultRendezvousConnectTimeout);
    // Peers repeat their tunnel keep-alive at this period.
    setHelpDefault("cloudConnect/udpTunnelKeepAliveInterval", durationToString(Base::kDefaultUdpTunnelKeepAliveInterval));
    params.udpTunnelKeepAliveInterval = readPeriod("cloudConnect/udpTunnelKeepAliveInterval",
        value("cloudConnect/udpTunnelKeepAliveInterval").toString(), Base::kDefaultUdpTunnelKeepAliveInterval);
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

void Settings::checkListenEndpoints(const QString& key, const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    QStringList problems;
    for (const QString& part: parts)
    {
        const QString problem = listenEndpointProblem(part);
        if (problem.isEmpty())
            continue;
        problems.append(parts.size() == 1
            ? problem
            : QStringLiteral("endpoint \"%1\": %2").arg(part, problem));
    }
    if (!problems.isEmpty())
        refuseValue(key, text, problems.join(QStringLiteral("; ")));
}

milliseconds Settings::readPeriod(const QString& key, const QString& text, milliseconds fallback)
{
    const milliseconds unreadable(-1);
    const milliseconds period = parseTimerDuration(text, unreadable);
    if (period == unreadable)
    {
        if (fallback >= kMinimumPeriod)
            return fallback;
        refuseValue(key, text, QStringLiteral("not a duration; a period of at least %1 is needed")
            .arg(durationToString(kMinimumPeriod)));
        return fallback;
    }
    if (period < kMinimumPeriod)
    {
        refuseValue(key, text, QStringLiteral("a period of at least %1 is needed")
            .arg(durationToString(kMinimumPeriod)));
    }
    return period;
}

// Appends one address for each comma-separated part, in order and without trimming spaces. Empty
// parts are kept, so "a:1,,b:2" adds three entries and an empty text adds one.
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

// Ignores case and surrounding spaces, so " ON " is true. The default is turned into text first,
// so an absent key takes the same path as a written one; any other word, such as "2", gives the
// default with a warning.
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

// value() is not told the fallback, so it is registered separately for the help text, and the
// parser is the one that applies it.
milliseconds Settings::readDuration(const QString& key, milliseconds fallback)
{
    setHelpDefault(key, durationToString(fallback));
    return parseTimerDuration(value(key).toString(), fallback);
}

// Works like readDuration(), but the parser may also return none, which the STUN inactivity
// timeout takes as "never close".
boost::optional<milliseconds> Settings::readOptionalDuration(const QString& key, milliseconds fallback)
{
    setHelpDefault(key, durationToString(fallback));
    return parseOptionalTimerDuration(value(key).toString(), fallback);
}

// The default applies only when the key is absent. The template is defined in this source file, so
// it can be used only from here; the loaders need it for int and std::uint32_t.
template<typename Integer>
Integer Settings::readInteger(const QString& key, Integer defaultValue)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    bool ok = false;
    // The branch is chosen at compile time so that each range check compares numbers of the same
    // signedness.
    if constexpr (std::is_signed_v<Integer>)
    {
        const qlonglong number = text.toLongLong(&ok);
        if (ok && number >= std::numeric_limits<Integer>::min() && number <= std::numeric_limits<Integer>::max())
            return static_cast<Integer>(number);
    }
    else
    {
        // Parsing in 64 bits before the range check avoids wrapping: for a 32-bit field,
        // 4294967297 is refused instead of turning into 1.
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

// Shared by both count readers. With a minimum of 1, "0" parses but is refused and gives the
// default; with a minimum of 0 it is accepted. Text too large for 64 bits fails the conversion and
// also gives the default.
std::size_t Settings::readCountOfAtLeast(const QString& key, std::size_t defaultValue, std::size_t minimum)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    bool ok = false;
    const qulonglong number = text.toULongLong(&ok);
    // The explicit sign test refuses all text starting with a minus, even "-0", however the
    // unsigned conversion would treat it.
    if (ok && number >= minimum && !text.startsWith(QLatin1Char('-')))
        return static_cast<std::size_t>(number);
    VELA_WARNING(this, "Unreadable %1 \"%2\" (a count of at least %3); using %4",
        key, text, static_cast<qulonglong>(minimum), static_cast<qulonglong>(defaultValue));
    return defaultValue;
}

std::size_t Settings::readListenBacklog(const QString& key)
{
    // listen() takes an int; beyond net.core.somaxconn the kernel takes its own limit.
    const std::size_t backlog = readCount(key, Stun::kDefaultListenBacklog);
    return std::min<std::size_t>(backlog, static_cast<std::size_t>(std::numeric_limits<int>::max()));
}

std::size_t Settings::readByteCountOrZero(const QString& key, std::size_t defaultValue)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    if (text == QLatin1String("0"))
        return 0;
    const quint64 bytes = vela::utils::stringToBytes(text, 0);
    // setsockopt() takes an int.
    if (bytes > 0 && bytes <= static_cast<quint64>(std::numeric_limits<int>::max()))
        return static_cast<std::size_t>(bytes);
    VELA_WARNING(this, "Unreadable %1 \"%2\" (a byte count of at most 2G, or 0); using %3",
        key, text, static_cast<qulonglong>(defaultValue));
    return defaultValue;
}

std::size_t Settings::readByteCount(const QString& key, std::size_t defaultValue)
{
    const QString text = readText(key, QString::number(defaultValue)).trimmed();
    // Zero doubles as the failure value, so unreadable text and a real 0 take the same path below.
    // An absent key arrives as the default in plain digits, for example "1048576".
    const quint64 bytes = vela::utils::stringToBytes(text, 0);
    if (bytes > 0)
        return static_cast<std::size_t>(bytes);
    VELA_WARNING(this, "Unreadable %1 \"%2\" (a byte count of at least 1); using %3",
        key, text, static_cast<qulonglong>(defaultValue));
    return defaultValue;
}

} // namespace vela::hpm::conf
