/*
 * Runs the sqlite3 tool on a statistics file and gathers its output, one id per line, into a set,
 * so a repeated id appears once.
 */
#include "tests/functional/stored_sessions.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

namespace vela::hpm::test {

std::set<QByteArray> storedSessionIds(const QString& file)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {file, QStringLiteral("SELECT session_id FROM connect_session_statistics")});
    EXPECT_TRUE(sqlite.waitForFinished(60000));
    EXPECT_EQ(0, sqlite.exitCode()) << sqlite.readAllStandardError().toStdString();
    std::set<QByteArray> ids;
    for (const QByteArray& line: sqlite.readAllStandardOutput().split('\n'))
    {
        // The output ends in a newline, which split() turns into an empty last item.
        if (!line.isEmpty())
            ids.insert(line);
    }
    return ids;
}

} // namespace vela::hpm::test
