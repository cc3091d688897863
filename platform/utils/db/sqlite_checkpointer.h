#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <QtCore/QString>

struct sqlite3;

namespace vela::utils::db {

/**
 * Checkpoints an SQLite file's write-ahead log on a thread and a connection of its own, so that
 * no writer waits for it. A checkpoint copies the logged pages into the file and syncs the file
 * to disk, which takes milliseconds; SQLite's own automatic checkpoint runs it inside the commit
 * that fills the log, and every commit queued behind that one waits too.
 *
 * A writer's connection is attached once it is in WAL mode: its automatic checkpoint is turned
 * off and each of its commits reports the length of the log; once that reaches
 * kPagesPerCheckpoint pages (SQLite's own threshold) the thread runs a passive checkpoint, which
 * never waits for a reader or a writer. The log stays as short as with the automatic checkpoint
 * while the writers keep up with it; should the thread fall behind, the log grows meanwhile, as
 * it does when readers hold the automatic checkpoint back.
 *
 * Threads: attach() and the commit reports come from the writers' threads; start() and stop()
 * from the owner's. Every attached connection must be closed before stop() (the commit report
 * calls into this object).
 */
class SqliteCheckpointer
{
public:
    /** SQLite's default for the automatic checkpoint. */
    static constexpr int kPagesPerCheckpoint = 1000;

    explicit SqliteCheckpointer(QString filePath);
    /** stop(). */
    ~SqliteCheckpointer();

    SqliteCheckpointer(const SqliteCheckpointer&) = delete;
    SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

    /**
     * Opens the thread's connection (making the file if there is none, and putting it in WAL
     * mode) and starts the thread. Call before the writers open the file. False (logged) when
     * the file cannot be opened: then attach() leaves the writers with their automatic checkpoint.
     */
    bool start();

    /** Takes over the checkpoints of `writer`, a connection to the same file in WAL mode. */
    void attach(sqlite3* writer);

    /** Ends the thread and closes its connection (the last connection to close checkpoints). */
    void stop();

    /** Checkpoints run so far (each one passive, possibly partial). */
    std::uint64_t checkpointCount() const { return m_checkpoints.load(); }

private:
    static int onCommit(void* self, sqlite3* writer, const char* database, int logPages);
    void run();

    const QString m_filePath;
    sqlite3* m_connection = nullptr; //< owned; used by the thread only once it runs
    std::mutex m_mutex; //< guards m_wanted and m_stopping
    std::condition_variable m_wake;
    bool m_wanted = false; //< a commit has found the log long enough
    bool m_stopping = false;
    std::atomic<bool> m_running{false}; //< start() succeeded and stop() has not begun
    std::atomic<std::uint64_t> m_checkpoints{0};
    std::thread m_thread;
};

} // namespace vela::utils::db
