#include "src/statistics/connection_statistics_info.h"

#include <sqlite3.h>

#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <algorithm>
#include <utility>

#include "platform/utils/assert.h"

namespace vela::hpm::stats {

namespace {

constexpr qint64 kNanosecondsPerMillisecond = 1'000'000;

enum MemberIndex
{
    startTimeIndex = 0,
    endTimeIndex,
    resultCodeIndex,
    sessionIdIndex,
    originatingHostEndpointIndex,
    originatingHostNameIndex,
    destinationHostEndpointIndex,
    destinationHostNameIndex,
    answerTimeIndex,
    connectionMethodsIndex,
};

QString timeText(std::chrono::system_clock::time_point time)
{
    return QString::number(static_cast<qint64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()));
}

} // namespace

bool ConnectSession::operator==(const ConnectSession& other) const
{
    return startTime == other.startTime
        && endTime == other.endTime
        && resultCode == other.resultCode
        && sessionId == other.sessionId
        && originatingHostEndpoint == other.originatingHostEndpoint
        && originatingHostName == other.originatingHostName
        && destinationHostEndpoint == other.destinationHostEndpoint
        && destinationHostName == other.destinationHostName
        && answerTime == other.answerTime
        && connectionMethods == other.connectionMethods;
}

QString ConnectSession::toString() const
{
    return QStringLiteral(
        "{ startTime %1 ns, endTime %2 ns, resultCode %3, sessionId %4, originatingHostEndpoint %5, "
        "originatingHostName %6, destinationHostEndpoint %7, destinationHostName %8, "
        "answerTime %9 ns, connectionMethods %10 }")
        .arg(timeText(startTime), timeText(endTime))
        .arg(static_cast<int>(resultCode))
        .arg(QString::fromUtf8(sessionId), QString::fromUtf8(originatingHostEndpoint),
            QString::fromUtf8(originatingHostName), QString::fromUtf8(destinationHostEndpoint),
            QString::fromUtf8(destinationHostName), timeText(answerTime))
        .arg(connectionMethods);
}

std::vector<std::map<vela::utils::db::RdbmsDriverType, QByteArray>> connectSessionStructureScripts()
{
    using vela::utils::db::RdbmsDriverType;
    return {
        {{RdbmsDriverType::unknown, QByteArray(kCreateConnectSessionStatisticsTable)}},
        {{RdbmsDriverType::postgresql, QByteArray(kWidenConnectSessionTimeColumnsPostgresql)}},
        {{RdbmsDriverType::unknown, QByteArray(kAddConnectSessionOutcomeColumns)}},
    };
}

namespace {

quint64 millisecondsOf(std::chrono::system_clock::time_point time)
{
    const qint64 nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Integer division truncates toward zero.
    return static_cast<quint64>(nanoseconds / kNanosecondsPerMillisecond);
}

} // namespace

QVariant timeToSqlValue(std::chrono::system_clock::time_point time)
{
    return QVariant::fromValue<quint64>(millisecondsOf(time));
}

std::chrono::system_clock::time_point timeFromSqlValue(const QVariant& value)
{
    // A null or non-numeric value converts to 0 and so gives the epoch.
    const quint64 milliseconds = value.toULongLong();
    // The unsigned product wraps modulo 2^64, which is well defined, and the cast then restores
    // the sign: (2^64 - 5) * 1,000,000 becomes -5,000,000 ns.
    const auto nanoseconds = static_cast<qint64>(milliseconds * static_cast<quint64>(kNanosecondsPerMillisecond));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

QVariant resultCodeToSqlValue(api::NatTraversalResultCode code)
{
    return QVariant(static_cast<qint32>(code));
}

api::NatTraversalResultCode resultCodeFromSqlValue(const QVariant& value)
{
    // Int is the type resultCodeToSqlValue() produces. Other types take the checked conversion
    // below: the text "7" gives 7, "abc" gives 0. Neither path checks that the number is a known
    // enumerator.
    if (value.type() == QVariant::Int)
        return static_cast<api::NatTraversalResultCode>(value.toInt());

    bool ok = false;
    const int number = value.toInt(&ok);
    return static_cast<api::NatTraversalResultCode>(ok ? number : 0);
}

QByteArray bytesFromSqlValue(const QVariant& value)
{
    if (value.type() == QVariant::ByteArray)
        return value.toByteArray();
    // NULL and an empty text both end up as an empty byte array, so the reader cannot tell them
    // apart.
    if (value.isNull() || !value.canConvert<QByteArray>())
        return QByteArray();
    return value.toByteArray();
}

namespace {

/** The SQL values of a record in member order. */
std::array<QVariant, kConnectSessionMembers.size()> sqlValues(const ConnectSession& session)
{
    const auto bytesValue =
        [](const QByteArray& bytes)
        {
            // Text on every database, never a blob: a plain comparison with a text finds the row.
            // An empty field is an empty text, never NULL.
            if (bytes.isEmpty())
                return QVariant(QString(QLatin1String("")));
            return QVariant(QString::fromUtf8(bytes));
        };

    std::array<QVariant, kConnectSessionMembers.size()> values;
    values[startTimeIndex] = timeToSqlValue(session.startTime);
    values[endTimeIndex] = timeToSqlValue(session.endTime);
    values[resultCodeIndex] = resultCodeToSqlValue(session.resultCode);
    values[sessionIdIndex] = bytesValue(session.sessionId);
    values[originatingHostEndpointIndex] = bytesValue(session.originatingHostEndpoint);
    values[originatingHostNameIndex] = bytesValue(session.originatingHostName);
    values[destinationHostEndpointIndex] = bytesValue(session.destinationHostEndpoint);
    values[destinationHostNameIndex] = bytesValue(session.destinationHostName);
    // A session never answered has no answer time: NULL, so that no latency is made up for it.
    values[answerTimeIndex] = session.answerTime.time_since_epoch().count() == 0
        ? QVariant(QVariant::LongLong) : timeToSqlValue(session.answerTime);
    values[connectionMethodsIndex] = QVariant(static_cast<qint64>(session.connectionMethods));
    return values;
}

} // namespace

void bind(const ConnectSession& session, QSqlQuery* query)
{
    auto values = sqlValues(session);
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        query->bindValue(
            QString::fromLatin1(kConnectSessionMembers[i].placeholder), std::move(values[i]), QSql::In);
    }
}

bool bindToSqlite(const ConnectSession& session, sqlite3_stmt* statement)
{
    // The values and types of sqlValues() as SQLite stores them from Qt's binding: integers
    // (the times in milliseconds; NULL for a session never answered) and UTF-8 texts, an empty
    // field an empty text. The texts are the record's own bytes, which outlive the step.
    const auto bindInteger = [statement](int index, sqlite3_int64 value)
    {
        return sqlite3_bind_int64(statement, index + 1, value) == SQLITE_OK;
    };
    const auto bindText = [statement](int index, const QByteArray& text)
    {
        // As through QString::fromUtf8(): the text ends at a NUL byte, and what is not UTF-8
        // becomes U+FFFD (plain ASCII, the usual case, is bound as it is).
        const char* bytes = text.isNull() ? "" : text.constData();
        const int size = static_cast<int>(qstrnlen(bytes, static_cast<uint>(text.size())));
        const bool ascii = std::all_of(bytes, bytes + size,
            [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
        if (!ascii)
        {
            const QByteArray checked = QString::fromUtf8(text).toUtf8();
            return sqlite3_bind_text(statement, index + 1, checked.constData(), checked.size(),
                SQLITE_TRANSIENT) == SQLITE_OK;
        }
        return sqlite3_bind_text(statement, index + 1, bytes, size, SQLITE_STATIC) == SQLITE_OK;
    };
    const bool answered = session.answerTime.time_since_epoch().count() != 0;
    return bindInteger(startTimeIndex, static_cast<sqlite3_int64>(millisecondsOf(session.startTime)))
        && bindInteger(endTimeIndex, static_cast<sqlite3_int64>(millisecondsOf(session.endTime)))
        && bindInteger(resultCodeIndex, static_cast<qint32>(session.resultCode))
        && bindText(sessionIdIndex, session.sessionId)
        && bindText(originatingHostEndpointIndex, session.originatingHostEndpoint)
        && bindText(originatingHostNameIndex, session.originatingHostName)
        && bindText(destinationHostEndpointIndex, session.destinationHostEndpoint)
        && bindText(destinationHostNameIndex, session.destinationHostName)
        && (answered
            ? bindInteger(answerTimeIndex, static_cast<sqlite3_int64>(millisecondsOf(session.answerTime)))
            : sqlite3_bind_null(statement, answerTimeIndex + 1) == SQLITE_OK)
        && bindInteger(connectionMethodsIndex, static_cast<qint64>(session.connectionMethods));
}

void bindAt(const ConnectSession& session, QSqlQuery* query, int first)
{
    auto values = sqlValues(session);
    for (std::size_t i = 0; i < values.size(); ++i)
        query->bindValue(first + static_cast<int>(i), std::move(values[i]), QSql::In);
}

QString multiRowInsertStatement(int rows)
{
    static constexpr char kRow[] = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    static_assert(kConnectSessionMembers.size() == 10, "one placeholder a member");
    QString statement = QString::fromLatin1(kInsertConnectSessionColumns);
    statement.reserve(statement.size() + rows * (static_cast<int>(sizeof(kRow)) + 1));
    for (int i = 0; i < rows; ++i)
    {
        if (i > 0)
            statement += QLatin1Char(',');
        statement += QLatin1String(kRow);
    }
    return statement;
}

KwSqlIndexMapping mapping(const QSqlQuery& query, const ConnectSession*)
{
    const QSqlRecord record = query.record();
    KwSqlIndexMapping result;
    result.fieldIndices.reserve(kConnectSessionMembers.size());
    for (const auto& member: kConnectSessionMembers)
    {
        // Stays -1 when no column has the member's name; fetch() then skips the field. For a
        // result with the columns sessionId, startTime the mapping is 1, -1, -1, 0, -1, -1, -1,
        // -1.
        int index = -1;
        const QString name = QString::fromLatin1(member.name);
        for (int column = 0; column < record.count(); ++column)
        {
            // Case matters here: a column "starttime" does not match the member "startTime".
            if (record.fieldName(column) == name)
            {
                index = column;
                break;
            }
        }
        result.fieldIndices.push_back(index);
    }
    return result;
}

void fetch(const KwSqlIndexMapping& indexMapping, const QSqlRecord& record, ConnectSession* session)
{
    const auto& indices = indexMapping.fieldIndices;
    VELA_ASSERT(indices.size() >= kConnectSessionMembers.size(),
        QStringLiteral("Index mapping has %1 entries for %2 members")
            .arg(indices.size()).arg(kConnectSessionMembers.size()));

    const auto count = std::min(indices.size(), kConnectSessionMembers.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        const int column = indices[i];
        if (column < 0 || column >= record.count())
            continue;

        const QVariant value = record.value(column);
        switch (static_cast<MemberIndex>(i))
        {
            case startTimeIndex:
                session->startTime = timeFromSqlValue(value);
                break;
            case endTimeIndex:
                session->endTime = timeFromSqlValue(value);
                break;
            case resultCodeIndex:
                session->resultCode = resultCodeFromSqlValue(value);
                break;
            case sessionIdIndex:
                session->sessionId = bytesFromSqlValue(value);
                break;
            case originatingHostEndpointIndex:
                session->originatingHostEndpoint = bytesFromSqlValue(value);
                break;
            case originatingHostNameIndex:
                session->originatingHostName = bytesFromSqlValue(value);
                break;
            case destinationHostEndpointIndex:
                session->destinationHostEndpoint = bytesFromSqlValue(value);
                break;
            case destinationHostNameIndex:
                session->destinationHostName = bytesFromSqlValue(value);
                break;
            case answerTimeIndex:
                session->answerTime = value.isNull()
                    ? std::chrono::system_clock::time_point() : timeFromSqlValue(value);
                break;
            case connectionMethodsIndex:
                session->connectionMethods = static_cast<api::ConnectionMethods>(value.toLongLong());
                break;
        }
    }
}

void fetchAll(QSqlQuery* query, std::deque<ConnectSession>* sessions)
{
    const KwSqlIndexMapping indexMapping = mapping(*query, static_cast<const ConnectSession*>(nullptr));
    while (query->next())
    {
        // A new record for each row, so that a field without a column holds its default and not
        // the value of the row before.
        ConnectSession session;
        fetch(indexMapping, query->record(), &session);
        sessions->push_back(std::move(session));
    }
}

} // namespace vela::hpm::stats
