/*
 * Moves checkpoints of the write-ahead log off the writers' threads onto one thread with its own
 * connection. The hook that attach() sets on a writer runs after each commit and, once the log is
 * long enough, raises m_wanted under m_mutex and wakes run(). Call start() before attach(), which
 * otherwise does nothing. The hook holds a raw pointer to this object, so no writer may commit
 * after its destruction.
 */
#include "platform/utils/db/sqlite_checkpointer.h"

#include <utility>

#include <pthread.h>
#include <sqlite3.h>

#include "platform/utils/log/log.h"

namespace vela::utils::db {

SqliteCheckpointer::SqliteCheckpointer(QString filePath):
    m_filePath(std::move(filePath))
{
}

SqliteCheckpointer::~SqliteCheckpointer()
{
    stop();
}

bool SqliteCheckpointer::start()
{
    // Opened (and the file made) before any writer, and switched to WAL mode here, so that the
    // writers find the file in that mode.
    const QByteArray path = m_filePath.toUtf8();
    if (sqlite3_open_v2(path.constData(), &m_connection,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK
        || sqlite3_exec(m_connection, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    {
        VELA_WARNING(this, "Cannot open %1 to checkpoint its write-ahead log: %2. "
            "Its writers checkpoint it themselves", m_filePath,
            QString::fromUtf8(m_connection ? sqlite3_errmsg(m_connection) : "out of memory"));
        // A failed open usually still yields a handle that must be closed; closing null does
        // nothing.
        sqlite3_close(m_connection);
        m_connection = nullptr;
        return false;
    }
    // From here until stop() has joined it, this thread alone uses m_connection.
    m_thread = std::thread([this]() { run(); });
    m_running = true;
    return true;
}

void SqliteCheckpointer::attach(sqlite3* writer)
{
    if (!m_running || !writer)
        return;
    // Replaces the hook of the automatic checkpoint (the two share the slot).
    sqlite3_wal_hook(writer, &SqliteCheckpointer::onCommit, this);
}

int SqliteCheckpointer::onCommit(void* self, sqlite3* /*writer*/, const char* /*database*/, int logPages)
{
    auto* checkpointer = static_cast<SqliteCheckpointer*>(self);
    if (logPages < kPagesPerCheckpoint)
        return SQLITE_OK;
    {
        const std::lock_guard<std::mutex> lock(checkpointer->m_mutex);
        // Commits arriving while a request is pending share it, so three long-log commits in a row
        // may cause one checkpoint.
        if (checkpointer->m_wanted)
            return SQLITE_OK;
        checkpointer->m_wanted = true;
    }
    checkpointer->m_wake.notify_one();
    return SQLITE_OK;
}

void SqliteCheckpointer::run()
{
    pthread_setname_np(pthread_self(), "vela-sql-wal"); //< for top -H, perf and gdb
    bool failureLogged = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [this]() { return m_wanted || m_stopping; });
        // Stopping wins over a pending request, which is then dropped.
        if (m_stopping)
            return;
        // Cleared before the checkpoint, so a commit made during it can request another. The lock
        // is released so that commit hooks don't wait for disk work.
        m_wanted = false;
        lock.unlock();

        int logPages = 0;
        int checkpointed = 0;
        // Passive mode copies the pages it can without waiting for readers or writers.
        const int result = sqlite3_wal_checkpoint_v2(
            m_connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &checkpointed);
        ++m_checkpoints;
        if (result != SQLITE_OK && result != SQLITE_BUSY && !failureLogged)
        {
            // Retried at the next full log; the log grows meanwhile.
            VELA_WARNING(this, "Checkpoint of %1 failed: %2", m_filePath,
                QString::fromUtf8(sqlite3_errmsg(m_connection)));
            failureLogged = true;
        }
        else if (result == SQLITE_OK)
        {
            VELA_VERBOSE(this, "Checkpoint of %1: %2 of %3 logged pages written to the file",
                m_filePath, checkpointed, logPages);
            failureLogged = false;
        }
        lock.lock();
    }
}

void SqliteCheckpointer::stop()
{
    m_running = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    // Closed only after the join, since run() may still be using it.
    if (m_connection)
    {
        sqlite3_close(m_connection);
        m_connection = nullptr;
    }
}

} // namespace vela::utils::db
