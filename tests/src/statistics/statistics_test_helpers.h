#pragma once

#include <chrono>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

#include "platform/utils/db/connection_options.h"

#include "src/statistics/connection_statistics_info.h"
#include "src/statistics/dao/data_object_factory.h"
#include "src/statistics/dao/memory/in_memory_data_object.h"

namespace vela::hpm::stats::test {

/** A record with whole-millisecond times, distinct per `index`. */
ConnectSession makeSession(int index);

/**
 * Brings `connection` to the current structure of the statistics database by running every
 * structure script of `driverType` in order; false with the failing statement's error.
 */
bool createStatisticsTable(QSqlDatabase* connection, vela::utils::db::RdbmsDriverType driverType, QString* error);

/**
 * Runs /usr/bin/sqlite3 on `file` with `sql` and returns its output lines; false with the error
 * text in `lines` when it fails.
 */
bool runSqlite3(const QString& file, const QString& sql, QStringList* lines);

/** The text the sqlite3 and psql tools print for a row of `session` ("|" between columns). */
QString toolRow(const ConnectSession& session);

/** The select the tools run to read the table in insertion order. */
QString toolSelect(const QString& table = QStringLiteral("connect_session_statistics"));

/**
 * Installs an in-memory data object factory for the lifetime of this object and restores the one
 * before. Every object the factory makes stores into the shared `storage()`, which outlives the
 * collectors.
 */
class ScopedInMemoryStorage
{
public:
    ScopedInMemoryStorage();
    ~ScopedInMemoryStorage();

    dao::memory::InMemoryDataObject& storage() { return *m_storage; }
    int createdCount() const { return *m_createdCount; }

private:
    /** Where every created data object stores. */
    std::shared_ptr<dao::memory::InMemoryDataObject> m_storage;
    /** Number of data objects the factory made. */
    std::shared_ptr<int> m_createdCount;
    /** The factory function installed before. */
    dao::DataObjectFactory::FactoryFunc m_previous;
};

} // namespace vela::hpm::stats::test
