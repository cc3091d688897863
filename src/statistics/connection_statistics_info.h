#pragma once

// The statistics record of one connect session and its SQL form: the table
// connect_session_statistics, the statements that write and read it, and the functions that move
// a record in and out of a query.

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/kw_sql_index_mapping.h"

class QSqlQuery;
class QSqlRecord;

struct sqlite3_stmt;

namespace vela::hpm::stats {

/** One connect session: when it ran, how it ended, who connected to whom. A plain value. */
struct ConnectSession
{
    /** Creation of the session's state machine. */
    std::chrono::system_clock::time_point startTime;
    /** Arrival of the client's connection result. */
    std::chrono::system_clock::time_point endTime;
    /** The result the client reported. */
    api::NatTraversalResultCode resultCode = static_cast<api::NatTraversalResultCode>(0);
    /** The connect session id. */
    QByteArray sessionId;
    /** Source address of the client's request, host:port text in UTF-8. */
    QByteArray originatingHostEndpoint;
    /** The client's originatingPeerId. */
    QByteArray originatingHostName;
    /** Source address of the server's connection ack, host:port text in UTF-8. */
    QByteArray destinationHostEndpoint;
    /** The host name (full host name or system id) the client asked for. */
    QByteArray destinationHostName;
    /** When the client's connect was answered; the epoch when it never was (stored as NULL). */
    std::chrono::system_clock::time_point answerTime;
    /** The methods the server was told to try (connectionRequested); 0 when it was never told. */
    api::ConnectionMethods connectionMethods = 0;

    bool operator==(const ConnectSession& other) const;
    bool operator!=(const ConnectSession& other) const { return !(*this == other); }

    /** Every field, for log lines and test output. */
    QString toString() const;
};

/** A member of ConnectSession as the SQL functions see it. */
struct ConnectSessionMember
{
    /** The field name; also the column alias of the select statement. */
    const char* name;
    /** The placeholder of the insert statement. */
    const char* placeholder;
};

/** The members of ConnectSession in declaration order. */
inline constexpr std::array<ConnectSessionMember, 10> kConnectSessionMembers = {{
    {"startTime", ":startTime"},
    {"endTime", ":endTime"},
    {"resultCode", ":resultCode"},
    {"sessionId", ":sessionId"},
    {"originatingHostEndpoint", ":originatingHostEndpoint"},
    {"originatingHostName", ":originatingHostName"},
    {"destinationHostEndpoint", ":destinationHostEndpoint"},
    {"destinationHostName", ":destinationHostName"},
    {"answerTime", ":answerTime"},
    {"connectionMethods", ":connectionMethods"},
}};

/**
 * The table. "%bigint_primary_key_auto_increment%" is replaced by the structure updater with the
 * driver's 64-bit auto-incremented primary key.
 */
inline constexpr char kCreateConnectSessionStatisticsTable[] =
    "CREATE TABLE connect_session_statistics ("
        "id %bigint_primary_key_auto_increment%, "
        "start_time_utc INTEGER, "
        "end_time_utc INTEGER, "
        "result_code INTEGER, "
        "session_id VARCHAR(64), "
        "originating_host_endpoint VARCHAR(256), "
        "originating_host_name VARCHAR(256), "
        "destination_host_endpoint VARCHAR(256), "
        "destination_host_name VARCHAR(256)"
    ");";

/**
 * Second structure step, PostgreSQL only: there INTEGER is 32 bits and cannot hold a time in
 * milliseconds since the epoch, so the two time columns become BIGINT (SQLite's INTEGER already
 * holds 64 bits; it has nothing to do at this step).
 */
inline constexpr char kWidenConnectSessionTimeColumnsPostgresql[] =
    "ALTER TABLE connect_session_statistics "
        "ALTER COLUMN start_time_utc TYPE BIGINT, "
        "ALTER COLUMN end_time_utc TYPE BIGINT;";

/**
 * Third structure step, every driver: when the client was answered and which methods the server
 * was told to try, for the outcome report, and the index on the start time that the report's
 * range queries use. The index also holds the other columns the report reads, so that a range is
 * read from the index alone, in start time order. Rows written before have NULL in both new
 * columns.
 */
inline constexpr char kAddConnectSessionOutcomeColumns[] =
    "ALTER TABLE connect_session_statistics ADD COLUMN answer_time_utc BIGINT; "
    "ALTER TABLE connect_session_statistics ADD COLUMN connection_methods INTEGER; "
    "CREATE INDEX connect_session_statistics_start_time ON connect_session_statistics "
        "(start_time_utc, result_code, connection_methods, answer_time_utc, end_time_utc);";

/** Writes one record; the id is left to the database. */
inline constexpr char kInsertConnectSessionStatement[] =
    "INSERT INTO connect_session_statistics ("
        "start_time_utc, end_time_utc, result_code, session_id, "
        "originating_host_endpoint, originating_host_name, "
        "destination_host_endpoint, destination_host_name, "
        "answer_time_utc, connection_methods"
    ") VALUES ("
        ":startTime, :endTime, :resultCode, :sessionId, "
        ":originatingHostEndpoint, :originatingHostName, "
        ":destinationHostEndpoint, :destinationHostName, "
        ":answerTime, :connectionMethods"
    ")";

/** The column list of the insert statements, in member order. */
inline constexpr char kInsertConnectSessionColumns[] =
    "INSERT INTO connect_session_statistics ("
        "start_time_utc, end_time_utc, result_code, session_id, "
        "originating_host_endpoint, originating_host_name, "
        "destination_host_endpoint, destination_host_name, "
        "answer_time_utc, connection_methods"
    ") VALUES ";

/**
 * Rows of one multi-row insert at most (used on database servers, where each statement is a
 * round trip): 10 values a row stay far below every driver's limit.
 */
inline constexpr int kMaxRowsPerInsertStatement = 128;

/**
 * Writes `rows` records (1..kMaxRowsPerInsertStatement) in one statement with positional
 * placeholders, bound by bindAt() at positions 0, 10, 20, ...
 */
QString multiRowInsertStatement(int rows);

/**
 * Reads every record in the database's order. The aliases are quoted so that they keep their
 * case on PostgreSQL, which folds unquoted names to lower case.
 */
inline constexpr char kSelectConnectSessionStatement[] =
    "SELECT "
        "start_time_utc AS \"startTime\", "
        "end_time_utc AS \"endTime\", "
        "result_code AS \"resultCode\", "
        "session_id AS \"sessionId\", "
        "originating_host_endpoint AS \"originatingHostEndpoint\", "
        "originating_host_name AS \"originatingHostName\", "
        "destination_host_endpoint AS \"destinationHostEndpoint\", "
        "destination_host_name AS \"destinationHostName\", "
        "answer_time_utc AS \"answerTime\", "
        "connection_methods AS \"connectionMethods\" "
    "FROM connect_session_statistics";

// Value conversions between the fields and SQL values.

/**
 * The structure scripts of the statistics database in their order: each entry maps a driver
 * (unknown = every driver) to its script. The instance controller hands them to the updater;
 * tests build tables with them.
 */
std::vector<std::map<vela::utils::db::RdbmsDriverType, QByteArray>> connectSessionStructureScripts();

/** Milliseconds since the Unix epoch (nanoseconds / 1,000,000, truncated toward zero), unsigned 64-bit. */
QVariant timeToSqlValue(std::chrono::system_clock::time_point time);
/** The value as unsigned 64-bit milliseconds, multiplied back to nanoseconds. */
std::chrono::system_clock::time_point timeFromSqlValue(const QVariant& value);
QVariant resultCodeToSqlValue(api::NatTraversalResultCode code);
/** The integer value; a value that does not convert to an integer gives 0. */
api::NatTraversalResultCode resultCodeFromSqlValue(const QVariant& value);
/** The value as a byte array; a value that does not convert gives an empty byte string. */
QByteArray bytesFromSqlValue(const QVariant& value);

/**
 * Binds each field to its placeholder as an input value. The byte strings are bound as UTF-8
 * text on every database (SQLite would otherwise store them as blobs, PostgreSQL in its escaped
 * bytea form); bytes that are not UTF-8 become U+FFFD. Reading accepts blob values too, as files
 * written by earlier versions hold them.
 */
void bind(const ConnectSession& session, QSqlQuery* query);

/**
 * As bind(), through SQLite's own interface, to the positional placeholders of a one-row insert
 * (multiRowInsertStatement(1)): the same values, stored the same way, without a QVariant or a
 * UTF-16 copy of each text. The texts stay bound to the record's bytes until the statement is
 * reset or bound again. False when SQLite refuses a value.
 */
bool bindToSqlite(const ConnectSession& session, sqlite3_stmt* statement);

/** As bind(), to the positional placeholders `first` .. `first` + 7 of a multi-row insert. */
void bindAt(const ConnectSession& session, QSqlQuery* query, int first);

/**
 * For each member in order, the index of the result column named like the member, or -1.
 * The record pointer only selects the type.
 */
KwSqlIndexMapping mapping(const QSqlQuery& query, const ConnectSession* = nullptr);

/**
 * Reads each mapped column into its field; members without a column keep their value. A mapping
 * with fewer indices than members is a broken invariant (assertion log); the members it has are
 * still read.
 */
void fetch(const KwSqlIndexMapping& indexMapping, const QSqlRecord& record, ConnectSession* session);

/**
 * Appends every remaining row of the executed query to `sessions`, each read by fetch() into a
 * default record. Records already in the deque stay in front.
 */
void fetchAll(QSqlQuery* query, std::deque<ConnectSession>* sessions);

} // namespace vela::hpm::stats
