/*
 * Counts the rows of one table in a data folder's SQLite file and polls that count up to a wanted
 * number, with a new thread and a new connection for each read, so that nothing is kept between
 * reads.
 */
#include "statistics_rows.h"

#include <chrono>
#include <thread>

#include <QtCore/QDir>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

namespace vela::hpm::test {

int countStatisticsRows(const QString& dataDir)
{
    int count = -1;
    std::thread reader(
        [&dataDir, &count]()
        {
            const QString connectionName = QUuid::createUuid().toString();
            {
                QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
                database.setDatabaseName(QDir(dataDir).filePath(QStringLiteral("mediator_statistics.sqlite")));
                if (database.open())
                {
                    QSqlQuery query(database);
                    if (query.exec(QStringLiteral("SELECT COUNT(*) FROM connect_session_statistics")) && query.next())
                        count = query.value(0).toInt();
                }
            }
            // The scope above has ended, so the query and the database handle are gone; Qt warns
            // when a connection is removed while one of them still uses it.
            QSqlDatabase::removeDatabase(connectionName);
        });
    reader.join();
    return count;
}

bool waitForStatisticsRows(const QString& dataDir, int count)
{
    // Rows are committed by the statistics thread; each read is a whole query of the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // An unreadable file gives -1, which is below a `count` of 0 or more, so it is simply read
        // again.
        if (countStatisticsRows(dataDir) >= count)
            return true;
    }
    return false;
}

} // namespace vela::hpm::test
