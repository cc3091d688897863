#pragma once

#include <QtCore/QString>

namespace vela::hpm::test {

/**
 * Rows of the statistics table in the SQLite file of a mediator's data folder (-1 when it cannot
 * be read), read on a thread of its own: Qt's SQL objects give the thread they are made on Qt
 * thread data, which Qt frees only for threads that end.
 */
int countStatisticsRows(const QString& dataDir);

/** Waits until the table holds `count` rows at least; false when the deadline passes first. */
bool waitForStatisticsRows(const QString& dataDir, int count);

} // namespace vela::hpm::test
