/*
 * Supplies what the statistics tests share: session records computed from an index, the statistics
 * table on a bare connection, rows read through the sqlite3 tool, and a swap of the data object
 * factory for in-memory storage. toolSelect and toolRow belong together: one gives the query, the
 * other the line the tool should print for a session, so their columns must stay in the same
 * order. The storage scope installs its factory function when constructed and puts the former one
 * back when destroyed.
 */
#include "tests/src/statistics/statistics_test_helpers.h"

#include <QtCore/QProcess>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/utils/db/db_structure_updater.h"

namespace vela::hpm::stats::test {

namespace {

/** Forwards to a shared in-memory object, so that the test can read it after the collector is gone. */
class ForwardingDataObject: public dao::AbstractDataObject
{
public:
    explicit ForwardingDataObject(std::shared_ptr<dao::memory::InMemoryDataObject> target):
        m_target(std::move(target))
    {
    }

    vela::utils::db::DBResult save(vela::utils::db::QueryContext* context, ConnectSession record) override
    {
        return m_target->save(context, std::move(record));
    }

    vela::utils::db::DBResult readAllRecords(
        vela::utils::db::QueryContext* context, std::deque<ConnectSession>* records) override
    {
        return m_target->readAllRecords(context, records);
    }

private:
    /** The shared storage. */
    std::shared_ptr<dao::memory::InMemoryDataObject> m_target;
};

// Drops any part below a millisecond, the same unit the table's time columns hold.
qint64 millisecondsOf(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

// The same index gives an equal record each time, so tests can rebuild the expected value instead
// of keeping it. Index 3 starts three seconds after index 0, is answered after 103 ms and ends
// after 253 ms.
ConnectSession makeSession(int index)
{
    using namespace std::chrono;
    ConnectSession session;
    session.startTime = system_clock::time_point(milliseconds(1766419200000 + index * 1000));
    session.endTime = session.startTime + std::chrono::milliseconds(250 + index);
    // Runs through the codes 0 to 10 and starts again at index 11.
    session.resultCode = static_cast<api::NatTraversalResultCode>(index % 11);
    session.sessionId = QByteArray("session-") + QByteArray::number(index);
    // Keeps the last number between 1 and 250; names and session ids carry the full index and
    // don't repeat.
    session.originatingHostEndpoint = QByteArray("192.0.2.") + QByteArray::number(index % 250 + 1) + ":40000";
    session.originatingHostName = QByteArray("client-") + QByteArray::number(index);
    session.destinationHostEndpoint = "198.51.100.4:7001";
    session.destinationHostName = "server1.system1";
    session.answerTime = session.startTime + std::chrono::milliseconds(100 + index);
    session.connectionMethods = api::ConnectionMethod::udpHolePunching;
    return session;
}

bool createStatisticsTable(QSqlDatabase* connection, vela::utils::db::RdbmsDriverType driverType, QString* error)
{
    using vela::utils::db::DbStructureUpdater;
    using vela::utils::db::RdbmsDriverType;
    for (const auto& scripts: connectSessionStructureScripts())
    {
        // A script for this very driver wins over the general one filed under unknown; an entry
        // with neither is skipped.
        auto it = scripts.find(driverType);
        if (it == scripts.end())
            it = scripts.find(RdbmsDriverType::unknown);
        if (it == scripts.end())
            continue;
        // The text is adapted to the driver first and then split, since a QSqlQuery is given one
        // statement at a time.
        for (const QByteArray& statement:
            DbStructureUpdater::splitStatements(DbStructureUpdater::fixSqlForDriver(it->second, driverType)))
        {
            QSqlQuery query(*connection);
            // Stops at the first failure, with the statement in the error text. Statements that
            // already ran are not undone here.
            if (!query.exec(QString::fromUtf8(statement)))
            {
                *error = query.lastError().text() + " in " + QString::fromUtf8(statement);
                return false;
            }
        }
    }
    return true;
}

bool runSqlite3(const QString& file, const QString& sql, QStringList* lines)
{
    QProcess sqlite3;
    sqlite3.start(QStringLiteral("/usr/bin/sqlite3"), {QStringLiteral("-batch"), file, sql});
    // Waiting also fails when the tool could not be started. The exit code is looked at last
    // because it means something only after a normal exit.
    if (!sqlite3.waitForFinished(30000) || sqlite3.exitStatus() != QProcess::NormalExit
        || sqlite3.exitCode() != 0)
    {
        *lines = QStringList{QStringLiteral("sqlite3 failed: %1 %2").arg(
            sqlite3.errorString(), QString::fromUtf8(sqlite3.readAllStandardError()))};
        return false;
    }
    *lines = QString::fromUtf8(sqlite3.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // On success the lines hold the tool's output without empty lines; on failure they hold a
    // single line with the reason, so a test can print them either way.
    return true;
}

QString toolRow(const ConnectSession& session)
{
    // The bar is the tool's default column separator. The texts go in through one arg call, so a
    // percent sign followed by a digit inside a name is not taken for a placeholder.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
        .arg(millisecondsOf(session.startTime))
        .arg(millisecondsOf(session.endTime))
        .arg(static_cast<int>(session.resultCode))
        .arg(QString::fromUtf8(session.sessionId), QString::fromUtf8(session.originatingHostEndpoint),
            QString::fromUtf8(session.originatingHostName), QString::fromUtf8(session.destinationHostEndpoint),
            QString::fromUtf8(session.destinationHostName));
}

QString toolSelect(const QString& table)
{
    return QStringLiteral(
        "SELECT start_time_utc, end_time_utc, result_code, session_id, originating_host_endpoint, "
        "originating_host_name, destination_host_endpoint, destination_host_name FROM %1 ORDER BY id")
        .arg(table);
}

ScopedInMemoryStorage::ScopedInMemoryStorage():
    m_storage(std::make_shared<dao::memory::InMemoryDataObject>()),
    m_createdCount(std::make_shared<int>(0))
{
    // The lambda holds its own shares of the storage and the counter, so both stay valid for as
    // long as the function exists. Each object created adds one to the counter and forwards to the
    // same storage.
    m_previous = dao::DataObjectFactory::setFactoryFunc(
        [storage = m_storage, createdCount = m_createdCount]() -> std::unique_ptr<dao::AbstractDataObject>
        {
            ++*createdCount;
            return std::make_unique<ForwardingDataObject>(storage);
        });
}

ScopedInMemoryStorage::~ScopedInMemoryStorage()
{
    // Scopes that are nested must end in reverse order, or an older function would replace a newer
    // one. An empty previous function brings back the SQL object.
    dao::DataObjectFactory::setFactoryFunc(std::move(m_previous));
}

} // namespace vela::hpm::stats::test
