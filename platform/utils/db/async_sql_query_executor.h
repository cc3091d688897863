#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "platform/utils/db/connection_options.h"
#include "platform/utils/db/db_result.h"
#include "platform/utils/db/query_context.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"

namespace vela::utils::db {

class SqliteCheckpointer;

/**
 * Runs database work on threads of its own. Each worker thread owns one connection (a
 * QSqlDatabase with a connection name unique in the process); there are
 * ConnectionOptions::maxConnectionCount of them. Work is taken from one queue, first in first out;
 * with one connection it runs in the order it was handed over.
 *
 * An update runs inside a transaction where the driver has them: committed when the work returns
 * DBResult::success, rolled back otherwise. A select runs without one. After the work, its
 * completion handler is called on the same thread with the same context and the result; then
 * both functions are destroyed, still on that thread.
 *
 * A connection found broken after a failed piece of work is closed and opened again before the
 * next one; a connection found broken when an update's transaction cannot begin is reopened at
 * once and the update runs on it. Work that cannot get an open connection is not run; its
 * completion gets DBResult::ioError.
 *
 * pleaseStopSync() (also called by the destructor) runs everything already queued, then stops the
 * workers and closes the connections: nothing handed over before the stop is lost. Work handed over
 * after the stop is not run; its completion is called at once, on the caller's thread, with a null
 * context and DBResult::cancelled.
 */
class AsyncSqlQueryExecutor
{
public:
    using DbFunc = vela::utils::MoveOnlyFunc<DBResult(QueryContext*)>;
    using CompletionHandler = vela::utils::MoveOnlyFunc<void(QueryContext*, DBResult)>;

    explicit AsyncSqlQueryExecutor(ConnectionOptions options);
    ~AsyncSqlQueryExecutor();

    AsyncSqlQueryExecutor(const AsyncSqlQueryExecutor&) = delete;
    AsyncSqlQueryExecutor& operator=(const AsyncSqlQueryExecutor&) = delete;

    /**
     * Starts the worker threads and opens their connections. Returns false (after logging why,
     * never with the password) when a connection cannot be opened; then no worker runs.
     * Work queued before start() runs once it has succeeded.
     */
    bool start();

    /** Queues `dbUpdateFunc` to run inside a transaction, then `completionHandler`. Returns at once. */
    void executeUpdate(DbFunc dbUpdateFunc, CompletionHandler completionHandler);

    /** Queues `dbSelectFunc` to run without a transaction, then `completionHandler`. Returns at once. */
    void executeSelect(DbFunc dbSelectFunc, CompletionHandler completionHandler);

    /**
     * Runs the update and waits for its result. Called on one of this executor's threads (from a
     * piece of work or a completion), it runs right there with that thread's connection, inside
     * the running work's transaction if there is one. Gives DBResult::cancelled when the executor is
     * not running.
     */
    DBResult executeUpdateSync(DbFunc dbUpdateFunc);

    /** As executeUpdateSync(), without a transaction. */
    DBResult executeSelectSync(DbFunc dbSelectFunc);

    /** Runs the queued work, then stops the threads and closes the connections. Idempotent. */
    void pleaseStopSync();

    /** Whether start() succeeded and the executor has not been stopped. */
    bool isRunning() const;

    /** Work queued and not yet taken by a worker. */
    std::size_t queueSize() const;

    const ConnectionOptions& connectionOptions() const;

private:
    enum class TaskType { update, select };

    struct Task
    {
        /** Transaction or not. */
        TaskType type = TaskType::update;
        /** The database work. */
        DbFunc dbFunc;
        /** Called after the work with its result. */
        CompletionHandler completionHandler;
    };

    class Worker;

    void post(TaskType type, DbFunc dbFunc, CompletionHandler completionHandler);
    DBResult executeSync(TaskType type, DbFunc dbFunc);
    /** Takes the next task; false when the executor stops and the queue is empty. */
    bool takeTask(Task* task);
    /** The text with every occurrence of the configured password masked. */
    QString hidePassword(QString text) const;

    /** Where and how to connect; fixed at construction. */
    const ConnectionOptions m_options;
    /** Guards the members below. */
    mutable vela::utils::KwMutex m_mutex;
    /** Signalled when a task is queued or the executor stops. */
    vela::utils::KwWaitCondition m_condition;
    /** Work not yet taken by a worker, oldest first. */
    std::deque<Task> m_queue;
    /** SQLite: checkpoints the write-ahead log for the workers; null for other databases. */
    std::unique_ptr<SqliteCheckpointer> m_checkpointer;
    /** Worker threads, each with its connection; owned. */
    std::vector<std::unique_ptr<Worker>> m_workers;
    /** start() has succeeded. */
    bool m_started = false;
    /** pleaseStopSync() has begun: workers finish the queue and leave. */
    bool m_stopping = false;
    /** start() failed after some workers had opened: they leave without taking work. */
    bool m_abortingStart = false;
};

} // namespace vela::utils::db
