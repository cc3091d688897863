#pragma once

#include <set>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::hpm::test {

/**
 * Every session id in the statistics file of a mediator run as a child, read with the sqlite3 tool
 * (which also replays the write-ahead log). Fails the running test when the tool fails.
 */
std::set<QByteArray> storedSessionIds(const QString& file);

} // namespace vela::hpm::test
