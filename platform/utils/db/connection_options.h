#pragma once

// Where and how to reach the SQL database.
//
// Settings keys (all optional; a key that is absent keeps the value the field already holds, so a
// caller can set its own defaults before loadFromSettings()):
//
//   db/driverName      "QSQLITE" / "sqlite" / "1"  or  "QPSQL" / "postgresql" / "2"   default: sqlite
//   db/name            database name; for SQLite the file name, relative to the data
//                      directory unless absolute                                         default: ""
//   db/hostName        server host (PostgreSQL)                                          default: "127.0.0.1"
//   db/port            server port; 0 means the driver's own default (5432)              default: 0
//   db/userName        login (PostgreSQL)                                                default: ""
//   db/password        password (PostgreSQL); never written to a log line                default: ""
//   db/connectOptions  extra driver options, Qt's "KEY=VALUE;KEY2=VALUE2" form           default: ""
//   db/maxConnections  connections (one worker thread each) of the query executor, 1..64 default: 1
//
// dataDirectory is not read from the settings: the service passes its data directory
// (general/dataDir) so that a relative SQLite file name lands there.

#include <QtCore/QString>

namespace vela::utils { class KwSettings; }

namespace vela::utils::db {

/** The SQL driver. The numbers are those accepted by db/driverName. */
enum class RdbmsDriverType: int
{
    unknown = 0,
    sqlite = 1,
    postgresql = 2,
};

/** "sqlite", "postgresql" or "unknown". */
QString toString(RdbmsDriverType type);

/** Qt's driver name: "QSQLITE", "QPSQL", or an empty text for unknown. */
QString qtDriverName(RdbmsDriverType type);

/**
 * Reads a driver: Qt's driver name, our name or the number, case-insensitive.
 * Gives RdbmsDriverType::unknown for anything else.
 */
RdbmsDriverType driverTypeFromString(const QString& text);

struct ConnectionOptions
{
    static constexpr int kDefaultMaxConnectionCount = 1;
    static constexpr int kMaxConnectionCountLimit = 64;

    /** The SQL driver. */
    RdbmsDriverType driverType = RdbmsDriverType::sqlite;
    /** Database name; for SQLite the file name (":memory:" is not supported: each thread has its own connection). */
    QString dbName;
    /** Server host name or address (PostgreSQL). */
    QString hostName = "127.0.0.1";
    /** Server port; 0 leaves the driver's default. */
    int port = 0;
    /** Login name (PostgreSQL). */
    QString userName;
    /** Login password (PostgreSQL). Never logged. */
    QString password;
    /** Extra options handed to QSqlDatabase::setConnectOptions. */
    QString connectOptions;
    /** Number of connections, each used by one worker thread of the query executor. */
    int maxConnectionCount = kDefaultMaxConnectionCount;
    /** Directory for a relative SQLite file name; created when missing. Empty: the current directory. */
    QString dataDirectory;

    /**
     * Reads the "db/" keys listed above. Keys that are absent keep the current values; a value that
     * cannot be read (unknown driver, bad number) keeps the current value too and logs a warning.
     */
    void loadFromSettings(const vela::utils::KwSettings& settings);

    /**
     * The SQLite file this configuration points to: dbName when absolute, otherwise dbName inside
     * dataDirectory (or as given when dataDirectory is empty). Meaningless for other drivers.
     */
    QString sqliteFilePath() const;

    /** Text for log lines: driver, host, port, database and user. Never contains the password. */
    QString toString() const;

    bool operator==(const ConnectionOptions& other) const;
    bool operator!=(const ConnectionOptions& other) const { return !(*this == other); }
};

} // namespace vela::utils::db
