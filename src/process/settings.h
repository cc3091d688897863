#pragma once

#include <chrono>
#include <cstddef>
#include <list>

#include <boost/optional.hpp>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include "src/cluster/cluster_settings.h"
#include "platform/hpm/api/cloud_connect_options.h"
#include "platform/hpm/api/connection_parameters.h"
#include "platform/socket/keep_alive_options.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/basic_service_settings.h"
#include "platform/utils/db/connection_options.h"
#include "platform/utils/log/log_settings.h"

namespace vela::hpm::conf {

// The groups of the mediator's settings: plain records, filled by Settings::loadSettings().

struct General
{
    /** System user to switch to once every socket is bound; empty: do not switch. */
    QString systemUserToRunUnder;
    /** Directory of the service's data (log files, SQLite statistics file). */
    QString dataDir;
    /** Options handed to listening servers. */
    api::CloudConnectOptions cloudConnectOptions;

    /** Longer than a session's own time-outs (7 s for the ack, then 15 s for the result). */
    static constexpr std::chrono::milliseconds kDefaultDrainTimeout{30000};
    /**
     * After SIGTERM or SIGINT: how long running connect sessions may take to end before the
     * mediator stops them and stops.
     */
    std::chrono::milliseconds drainTimeout = kDefaultDrainTimeout;

    static constexpr std::chrono::milliseconds kDefaultMemoryTrimInterval{10000};
    static constexpr std::size_t kDefaultMemoryTrimMinFree = 16 * 1024 * 1024;
    /** How often the heap's free memory is looked at (see MemoryTrimmer); 0: never. */
    std::chrono::milliseconds memoryTrimInterval = kDefaultMemoryTrimInterval;
    /** Free heap bytes from which they are given back to the system. */
    std::size_t memoryTrimMinFree = kDefaultMemoryTrimMinFree;
};

struct CloudDb
{
    /** Whether systems and keys come from the cloud database (false: any system is accepted). */
    bool runWithCloud = true;
    /** The cloud database service; unset when neither cloud_db/url nor cloud_db/endpoint is set. */
    boost::optional<QUrl> url;
    /** Login of the mediator at the cloud database. */
    QString user;
    /** Password of that login; never logged. */
    QString password;
    /** Period of the system list refresh. */
    std::chrono::seconds updateInterval{0};
    /** How long start-up waits for the first system list. */
    std::chrono::seconds startTimeout{0};
};

struct Stun
{
    /** TCP and UDP endpoints of the STUN listeners. */
    std::list<network::SocketAddress> addrToListenList;
    /** Keep-alive advised to servers; none: no keep-alive. */
    boost::optional<network::KeepAliveOptions> keepAliveOptions;
    /** Idle STUN connections are closed after this; none: never. */
    boost::optional<std::chrono::milliseconds> connectionInactivityTimeout;
    /**
     * Second IP address of this host, with the alternate port (0: chosen by the system), for
     * RFC 5780 NAT behaviour discovery on the first STUN endpoint; none: discovery is off.
     */
    boost::optional<network::SocketAddress> alternateAddress;

    // Limits that keep one peer from taking what the others need.
    static constexpr std::size_t kDefaultMaxQueuedOutgoingBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kDefaultIncompleteMessageTimeout{30000};
    static constexpr std::size_t kDefaultMaxEndpointsPerPing = 32;
    static constexpr std::size_t kDefaultMaxBoundClientsPerConnection = 16;
    static constexpr std::size_t kDefaultMaxBoundClientsPerAddress = 64;
    static constexpr std::size_t kDefaultMaxBoundClients = 100000;
    static constexpr std::chrono::milliseconds kDefaultUdpClientBindLifetime{600000};
    static constexpr std::size_t kDefaultReplayMemorySize = 1024;
    static constexpr std::chrono::milliseconds kDefaultReplayMemoryTime{40000};
    /** Larger than any kernel's limit (net.core.somaxconn), which listen() applies. */
    static constexpr std::size_t kDefaultListenBacklog = 65535;
    static constexpr std::size_t kDefaultUdpReceiveBufferSize = 1024 * 1024;

    /** Connections that wait to be accepted, per TCP listener; the kernel caps it at net.core.somaxconn. */
    std::size_t listenBacklog = kDefaultListenBacklog;
    /** Receive buffer of each UDP socket, in bytes; 0: the system's default. */
    std::size_t udpReceiveBufferSize = kDefaultUdpReceiveBufferSize;

    /**
     * Answers queued on one connection (TCP or tunnel), in bytes, before the connection stops
     * reading until the queue has drained below half.
     */
    std::size_t maxQueuedOutgoingBytes = kDefaultMaxQueuedOutgoingBytes;
    /** A connection that holds an incomplete message longer than this is closed. */
    std::chrono::milliseconds incompleteMessageTimeout = kDefaultIncompleteMessageTimeout;
    /** TCP connections from one source address at most; 0: no limit. */
    std::size_t maxConnectionsPerAddress = 0;
    /** Endpoints one ping may list; beyond: badRequest. */
    std::size_t maxEndpointsPerPing = kDefaultMaxEndpointsPerPing;
    /** clientBind entries one connection (or, over UDP, one sender) may hold. */
    std::size_t maxBoundClientsPerConnection = kDefaultMaxBoundClientsPerConnection;
    /** clientBind entries from one source address (any port) at most. */
    std::size_t maxBoundClientsPerAddress = kDefaultMaxBoundClientsPerAddress;
    /** clientBind entries in the process at most. */
    std::size_t maxBoundClients = kDefaultMaxBoundClients;
    /** A clientBind made over UDP is forgotten this long after the sender's last bind. */
    std::chrono::milliseconds udpClientBindLifetime = kDefaultUdpClientBindLifetime;
    /** Transaction ids of signed requests remembered per identity, against replays. */
    std::size_t replayMemorySize = kDefaultReplayMemorySize;
    /** How long a signed request's transaction id is remembered. */
    std::chrono::milliseconds replayMemoryTime = kDefaultReplayMemoryTime;
};

struct Http
{
    /** Endpoints of the HTTP listeners. */
    std::list<network::SocketAddress> addrToListenList;
    /** Keep-alive of HTTP connections; none: no keep-alive. */
    boost::optional<network::KeepAliveOptions> keepAliveOptions;
    /** Read and kept; the HTTP server decides whether to apply it. */
    boost::optional<std::chrono::milliseconds> connectionInactivityTimeout;

    static constexpr std::size_t kDefaultMaxQueuedOutgoingBytes = 1024 * 1024;
    static constexpr std::size_t kDefaultMaxConcurrentEndpointChecks = 64;
    static constexpr std::size_t kDefaultMaxWaitingReports = 64;
    static constexpr std::size_t kDefaultListenBacklog = Stun::kDefaultListenBacklog;

    /** Connections that wait to be accepted, per HTTP listener; capped at net.core.somaxconn. */
    std::size_t listenBacklog = kDefaultListenBacklog;

    /** Response bytes queued on one HTTP connection before it stops reading. */
    std::size_t maxQueuedOutgoingBytes = kDefaultMaxQueuedOutgoingBytes;
    /** Endpoint checks (the HTTP requests of ping) running at once in the process; more wait. */
    std::size_t maxConcurrentEndpointChecks = kDefaultMaxConcurrentEndpointChecks;
    /** Report requests waiting for the next build of the report at most; more get 503. */
    std::size_t maxWaitingReports = kDefaultMaxWaitingReports;
    /**
     * Networks (CIDR: "127.0.0.0/8", "::1/128") whose clients may read the report; others get 403.
     * The STUN tunnel is open to all.
     */
    QString reportAllowedNetworks = QStringLiteral("127.0.0.0/8,::1/128");
};

struct Statistics
{
    static constexpr std::size_t kDefaultMaxQueuedRecords = 100000;
    static constexpr std::size_t kDefaultMaxRecordsPerTransaction = 1000;

    /** Whether connect session records are stored. */
    bool enabled = true;
    /**
     * Records waiting for the database at most; beyond it a record waits with its session,
     * whose client is answered once the record is stored.
     */
    std::size_t maxQueuedRecords = kDefaultMaxQueuedRecords;
    /** Records written in one transaction at most. */
    std::size_t maxRecordsPerTransaction = kDefaultMaxRecordsPerTransaction;
    static constexpr std::chrono::microseconds kDefaultCommitDelay{200};
    static constexpr std::chrono::microseconds kMaxCommitDelay{100000};
    /** A small transaction waits this long for more records to join it; 0: it starts at once. */
    std::chrono::microseconds commitDelay = kDefaultCommitDelay;
    static constexpr std::size_t kDefaultMaxConcurrentReports = 4;
    /** Outcome report queries running or waiting for the database at once; beyond: 503. */
    std::size_t maxConcurrentReports = kDefaultMaxConcurrentReports;
};

struct TrafficRelay
{
    /** Traffic relay URL given to peers; empty: none. */
    QString url;
};

/**
 * The connection parameters sent to peers plus the mediator's own session time-outs, which are
 * never sent as part of the base record.
 */
class ConnectionParameters: public api::ConnectionParameters
{
public:
    static constexpr std::chrono::milliseconds kDefaultConnectionAckAwaitTimeout{7000};
    static constexpr std::chrono::milliseconds kDefaultConnectionResultWaitTimeout{15000};

    /** How long a connect session waits for the server's connectionAck. */
    std::chrono::milliseconds connectionAckAwaitTimeout = kDefaultConnectionAckAwaitTimeout;
    /** How long a connect session waits for the client's connectionResult. */
    std::chrono::milliseconds connectionResultWaitTimeout = kDefaultConnectionResultWaitTimeout;

    static constexpr std::size_t kDefaultMaxSessionsPerServer = 1000;
    static constexpr std::size_t kDefaultMaxSessions = 100000;

    /** Connect sessions running at once towards one server; beyond, connect is refused at once. */
    std::size_t maxSessionsPerServer = kDefaultMaxSessionsPerServer;
    /** Connect sessions running at once in the process. */
    std::size_t maxSessions = kDefaultMaxSessions;

    static constexpr std::size_t kDefaultReportedSessionMemorySize = 100000;
    /** The whole span of a client's retransmissions over UDP (RFC 5389: 39.5 s), with a margin. */
    static constexpr std::chrono::milliseconds kDefaultReportedSessionMemoryTime{40000};

    /**
     * Sessions whose result is remembered after it was stored, at most; the oldest is forgotten
     * first. A copy of a result for a remembered session is answered ok and stores nothing.
     */
    std::size_t reportedSessionMemorySize = kDefaultReportedSessionMemorySize;
    /** How long a stored result is remembered. */
    std::chrono::milliseconds reportedSessionMemoryTime = kDefaultReportedSessionMemoryTime;
};

/**
 * The mediator's whole configuration: loaded once by the service base from the settings file and
 * the command line, then read only (from any thread) for the life of the process.
 */
class Settings: public vela::utils::BasicServiceSettings
{
public:
    static constexpr char kModuleName[] = "connection_mediator";

    Settings();

    const General& general() const { return m_general; }
    vela::utils::log::Settings logging() const override { return m_logging; }
    const CloudDb& cloudDB() const { return m_cloudDb; }
    const Stun& stun() const { return m_stun; }
    const Http& http() const { return m_http; }
    const ConnectionParameters& connectionParameters() const { return m_connectionParameters; }
    const vela::utils::db::ConnectionOptions& dbConnectionOptions() const { return m_dbConnectionOptions; }
    const Statistics& statistics() const { return m_statistics; }
    const TrafficRelay& trafficRelay() const { return m_trafficRelay; }
    /** cluster/: several instances on one Redis; disabled (single instance) by default. */
    const cluster::ClusterSettings& cluster() const { return m_cluster; }
    QString dataDir() const override { return m_general.dataDir; }

protected:
    void loadSettings() override;

private:
    void loadGeneral();
    void loadCloudDb();
    void loadStun();
    void loadHttp();
    void loadDbConnectionOptions();
    void loadStatistics();
    void loadConnectionParameters();
    void loadTrafficRelay();
    void loadCluster();
    void readEndpointList(const QString& text, std::list<network::SocketAddress>* out);
    /** Refuses every part of the list that a listener could not bind (see README "Settings"). */
    void checkListenEndpoints(const QString& key, const QString& text);
    /**
     * A period read from `text`: an unreadable text gives `fallback`; a period below 1 s (and an
     * unreadable text whose fallback is below 1 s) is refused.
     */
    std::chrono::milliseconds readPeriod(const QString& key, const QString& text, std::chrono::milliseconds fallback);

    QString readText(const QString& key, const QString& defaultValue);
    bool readBool(const QString& key, bool defaultValue);
    /** Asked with no default; `fallback` is the duration reader's. */
    std::chrono::milliseconds readDuration(const QString& key, std::chrono::milliseconds fallback);
    boost::optional<std::chrono::milliseconds> readOptionalDuration(
        const QString& key, std::chrono::milliseconds fallback);
    template<typename Integer> Integer readInteger(const QString& key, Integer defaultValue);
    /** A count that must be at least 1; anything else gives `defaultValue`, with a warning. */
    std::size_t readCount(const QString& key, std::size_t defaultValue);
    /** A count where 0 is allowed (and means "no limit" to its user). */
    std::size_t readCountOrZero(const QString& key, std::size_t defaultValue);
    /** A count of at least `minimum`; anything else gives `defaultValue`, with a warning. */
    std::size_t readCountOfAtLeast(const QString& key, std::size_t defaultValue, std::size_t minimum);
    /** A backlog of at least 1; larger than an int is an int's largest. */
    std::size_t readListenBacklog(const QString& key);
    /** As readByteCount(), 0 allowed, at most an int. */
    std::size_t readByteCountOrZero(const QString& key, std::size_t defaultValue);
    /** A byte count (K, M, G, T suffixes); 0 or unreadable gives `defaultValue`, with a warning. */
    std::size_t readByteCount(const QString& key, std::size_t defaultValue);

    /** general/ */
    General m_general;
    /** log/ */
    vela::utils::log::Settings m_logging;
    /** cloud_db/ */
    CloudDb m_cloudDb;
    /** stun/ */
    Stun m_stun;
    /** http/ */
    Http m_http;
    /** cloudConnect/ */
    ConnectionParameters m_connectionParameters;
    /** db/ (the platform's keys) */
    vela::utils::db::ConnectionOptions m_dbConnectionOptions;
    /** stats/ */
    Statistics m_statistics;
    /** trafficRelay/ */
    TrafficRelay m_trafficRelay;
    /** cluster/ */
    cluster::ClusterSettings m_cluster;
};

} // namespace vela::hpm::conf
