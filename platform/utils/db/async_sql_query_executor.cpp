#include "platform/utils/db/async_sql_query_executor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include <pthread.h>

#include <sqlite3.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "platform/utils/assert.h"
#include "platform/utils/db/sqlite_checkpointer.h"
#include "platform/utils/db/sqlite_handle.h"
#include "platform/utils/db/sqlite_statements.h"
#include "platform/utils/log/log.h"

namespace vela::utils::db {

namespace {

/** SQLite waits this long for a lock held by another connection before giving up. */
constexpr int kSqliteBusyTimeoutMs = 5000;

/**
 * Qt keeps its connections in one process-wide registry and loads driver plugins on first use;
 * adding, opening, closing and removing connections is serialized here.
 */
std::mutex& connectionRegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString uniqueConnectionName(const void* executor, int workerIndex)
{
    static std::atomic<quint64> sequence{0};
    return QStringLiteral("vela_db_%1_%2_%3")
        .arg(QString::number(reinterpret_cast<quintptr>(executor), 16))
        .arg(workerIndex)
        .arg(++sequence);
}

/** The executor and the context of the work running on this thread, for nested sync calls. */
thread_local const AsyncSqlQueryExecutor* tlsExecutor = nullptr;
thread_local QueryContext* tlsContext = nullptr;

} // namespace

// ------------------------------------------------------------------------------------------------
// Worker: one thread, one connection.

class AsyncSqlQueryExecutor::Worker
{
public:
    Worker(AsyncSqlQueryExecutor* executor, int index):
        m_executor(executor),
        m_connectionName(uniqueConnectionName(executor, index))
    {
    }

    ~Worker()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    /** Starts the thread and waits until its connection is open (true) or has failed (false). */
    bool start()
    {
        std::promise<bool> opened;
        auto openedFuture = opened.get_future();
        m_thread = std::thread([this, opened = std::move(opened)]() mutable { threadMain(&opened); });
        return openedFuture.get();
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::thread::id threadId() const { return m_thread.get_id(); }

private:
    void threadMain(std::promise<bool>* opened)
    {
        pthread_setname_np(pthread_self(), "vela-sql"); //< for top -H, perf and gdb
        {
            QSqlDatabase connection;
            {
                std::lock_guard<std::mutex> lock(connectionRegistryMutex());
                connection = QSqlDatabase::addDatabase(
                    qtDriverName(m_executor->m_options.driverType), m_connectionName);
            }
            configure(&connection);

            if (!open(&connection, /*isFirstOpen*/ true))
            {
                close(&connection);
                connection = QSqlDatabase();
                removeConnection();
                opened->set_value(false);
                return;
            }
            opened->set_value(true);

            Task task;
            while (m_executor->takeTask(&task))
                runTask(&connection, std::exchange(task, Task()));

            close(&connection);
        }
        removeConnection();
    }

    void configure(QSqlDatabase* connection) const
    {
        const ConnectionOptions& options = m_executor->m_options;
        QString connectOptions = options.connectOptions;
        if (options.driverType == RdbmsDriverType::sqlite)
        {
            connection->setDatabaseName(options.sqliteFilePath());
            if (!connectOptions.contains(QLatin1String("QSQLITE_BUSY_TIMEOUT")))
            {
                if (!connectOptions.isEmpty())
                    connectOptions += QLatin1Char(';');
                connectOptions += QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyTimeoutMs);
            }
        }
        else
        {
            connection->setDatabaseName(options.dbName);
            connection->setHostName(options.hostName);
            if (options.port > 0)
                connection->setPort(options.port);
            connection->setUserName(options.userName);
            connection->setPassword(options.password);
        }
        connection->setConnectOptions(connectOptions);
    }

    bool open(QSqlDatabase* connection, bool isFirstOpen)
    {
        bool ok = false;
        QString errorText;
        {
            std::lock_guard<std::mutex> lock(connectionRegistryMutex());
            ok = connection->isValid() && connection->open();
            if (!ok)
            {
                errorText = connection->isValid()
                    ? connection->lastError().text()
                    : QStringLiteral("SQL driver %1 is not available")
                        .arg(qtDriverName(m_executor->m_options.driverType));
            }
        }
        if (ok)
        {
            if (m_executor->m_options.driverType == RdbmsDriverType::sqlite)
                useWriteAheadLog(connection);
            VELA_DEBUG(m_executor, "Opened connection %1 to %2",
                m_connectionName, m_executor->m_options.toString());
            return true;
        }

        errorText = m_executor->hidePassword(errorText);
        if (isFirstOpen)
        {
            VELA_ERROR(m_executor, "Could not open connection to %1. %2",
                m_executor->m_options.toString(), errorText);
        }
        else
        {
            VELA_WARNING(m_executor, "Could not reopen connection to %1. %2",
                m_executor->m_options.toString(), errorText);
        }
        return false;
    }

    /**
     * SQLite: the write-ahead log lets a commit cost one append instead of rewriting pages, and
     * readers no longer block the writer. With synchronous=NORMAL a committed transaction
     * survives the end of the process (kill -9 included); only a crash of the operating system
     * or a power loss can take the last ones. The mode stays with the file.
     */
    void useWriteAheadLog(QSqlDatabase* connection)
    {
        QSqlQuery query(*connection);
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
            || !query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
        {
            VELA_WARNING(m_executor, "Could not switch %1 to write-ahead logging. %2",
                m_executor->m_options.toString(), query.lastError().text());
            return;
        }
        // The log is checkpointed on a thread of its own, never inside one of this worker's
        // commits.
        if (m_executor->m_checkpointer)
            m_executor->m_checkpointer->attach(sqliteHandleOf(connection));
    }

    void close(QSqlDatabase* connection)
    {
        m_sqliteStatements.clear(); //< SQLite closes no connection that still has statements
        std::lock_guard<std::mutex> lock(connectionRegistryMutex());
        connection->close();
    }

    /**
     * BEGIN, COMMIT or ROLLBACK: on SQLite `statement` through the connection's kept statements,
     * parsed once instead of for every transaction (Qt's driver prepares each anew); elsewhere
     * Qt's `viaQt`.
     */
    bool runTransactionStatement(
        QSqlDatabase* connection, const char* statement, bool (QSqlDatabase::*viaQt)())
    {
        sqlite3* const database = sqliteHandleOf(connection);
        if (!database)
            return (connection->*viaQt)();
        // The text is a literal: the kept key may share it without a copy.
        sqlite3_stmt* prepared = m_sqliteStatements.get(
            database, QByteArray::fromRawData(statement, static_cast<int>(qstrlen(statement))));
        if (!prepared)
            return false;
        const int result = sqlite3_step(prepared);
        sqlite3_reset(prepared);
        return result == SQLITE_DONE;
    }

    /** Why the last transaction statement failed. */
    QString transactionError(QSqlDatabase* connection) const
    {
        if (sqlite3* database = sqliteHandleOf(connection))
            return QString::fromUtf8(sqlite3_errmsg(database));
        return connection->lastError().text();
    }

    void removeConnection()
    {
        std::lock_guard<std::mutex> lock(connectionRegistryMutex());
        QSqlDatabase::removeDatabase(m_connectionName);
    }

    void runTask(QSqlDatabase* connection, Task task)
    {
        QueryContext context(connection, m_executor->m_options.driverType,
            m_executor->m_options.driverType == RdbmsDriverType::sqlite ? &m_sqliteStatements : nullptr);
        // A sync call made by the work or by its completion runs right here, on this connection.
        tlsExecutor = m_executor;
        tlsContext = &context;
        DBResult result = DBResult::ioError;
        if (connection->isOpen() || open(connection, /*isFirstOpen*/ false))
            result = runWork(connection, &context, &task);

        if (task.completionHandler)
        {
            try
            {
                task.completionHandler(&context, result);
            }
            catch (const std::exception& e)
            {
                VELA_ERROR(m_executor, "Completion of database work threw: %1", std::string(e.what()));
            }
        }
        tlsExecutor = nullptr;
        tlsContext = nullptr;
        // The task, with both of its functions, is destroyed here, after the completion.
    }

    DBResult runWork(QSqlDatabase* connection, QueryContext* context, Task* task)
    {
        const bool useTransaction = task->type == TaskType::update
            && connection->driver()->hasFeature(QSqlDriver::Transactions);
        if (useTransaction && !beginTransaction(connection))
            return DBResult::ioError;

        DBResult result = DBResult::ioError;
        try
        {
            result = task->dbFunc(context);
        }
        catch (const std::exception& e)
        {
            VELA_ERROR(m_executor, "Database work threw: %1", std::string(e.what()));
            result = DBResult::ioError;
        }

        if (useTransaction)
        {
            if (result == DBResult::success)
            {
                if (!runTransactionStatement(connection, "COMMIT", &QSqlDatabase::commit))
                {
                    VELA_WARNING(m_executor, "Could not commit a transaction on connection %1. %2",
                        m_connectionName, transactionError(connection));
                    runTransactionStatement(connection, "ROLLBACK", &QSqlDatabase::rollback);
                    result = DBResult::ioError;
                }
            }
            else if (!runTransactionStatement(connection, "ROLLBACK", &QSqlDatabase::rollback))
            {
                VELA_DEBUG(m_executor, "Could not roll back a transaction on connection %1. %2",
                    m_connectionName, transactionError(connection));
            }
        }

        if (result != DBResult::success)
            checkConnection(connection);
        return result;
    }

    /**
     * Begins a transaction. A connection lost since the last work (a server restart) is found
     * here, before the work has run, so it is reopened and the work still gets its chance.
     */
    bool beginTransaction(QSqlDatabase* connection)
    {
        if (runTransactionStatement(connection, "BEGIN", &QSqlDatabase::transaction))
            return true;

        VELA_WARNING(m_executor, "Could not begin a transaction on connection %1. %2",
            m_connectionName, transactionError(connection));
        checkConnection(connection);
        if (connection->isOpen() || !open(connection, /*isFirstOpen*/ false))
            return false;
        if (runTransactionStatement(connection, "BEGIN", &QSqlDatabase::transaction))
            return true;

        VELA_WARNING(m_executor, "Could not begin a transaction on reopened connection %1. %2",
            m_connectionName, transactionError(connection));
        return false;
    }

    /** After a failure: closes a connection that no longer answers, so that the next work reopens it. */
    void checkConnection(QSqlDatabase* connection)
    {
        bool alive = false;
        {
            QSqlQuery probe(*connection);
            alive = probe.prepare(QStringLiteral("SELECT 1")) && probe.exec();
        }
        if (alive)
            return;

        VELA_WARNING(m_executor, "Connection %1 to %2 does not answer; it is reopened before the next work",
            m_connectionName, m_executor->m_options.toString());
        close(connection);
    }

    /** The executor whose queue this worker serves. */
    AsyncSqlQueryExecutor* const m_executor;
    /** Name of this worker's connection in Qt's registry, unique in the process. */
    const QString m_connectionName;
    /** The worker thread. */
    std::thread m_thread;
    /** The SQLite connection's kept statements; used on the worker thread, cleared as it closes. */
    SqliteStatements m_sqliteStatements;
};

// ------------------------------------------------------------------------------------------------

AsyncSqlQueryExecutor::AsyncSqlQueryExecutor(ConnectionOptions options):
    m_options(std::move(options))
{
}

AsyncSqlQueryExecutor::~AsyncSqlQueryExecutor()
{
    pleaseStopSync();
}

bool AsyncSqlQueryExecutor::start()
{
    {
        KwMutexLocker lock(&m_mutex);
        if (m_started)
            return true;
        if (m_stopping)
        {
            VELA_WARNING(this, "Not starting: the executor has been stopped");
            return false;
        }
    }

    // Qt takes the first thread that makes a QObject for the application's main thread. Make sure
    // that is the caller's thread, not a worker that ends when the executor stops.
    QThread::currentThread();

    if (qtDriverName(m_options.driverType).isEmpty())
    {
        VELA_ERROR(this, "Cannot connect to %1: unknown SQL driver", m_options.toString());
        return false;
    }

    if (m_options.driverType == RdbmsDriverType::sqlite)
    {
        const QString filePath = m_options.sqliteFilePath();
        if (filePath.isEmpty())
        {
            VELA_ERROR(this, "Cannot open an SQLite database: no database name is configured");
            return false;
        }
        if (filePath != QLatin1String(":memory:"))
        {
            const QString directory = QFileInfo(filePath).absolutePath();
            if (!QDir().mkpath(directory))
            {
                VELA_ERROR(this, "Cannot create directory %1 for the database file %2",
                    directory, filePath);
                return false;
            }
            // Before the workers open the file; without it they checkpoint themselves.
            auto checkpointer = std::make_unique<SqliteCheckpointer>(filePath);
            if (checkpointer->start())
                m_checkpointer = std::move(checkpointer);
        }
    }

    const int workerCount = std::max(1, std::min(m_options.maxConnectionCount,
        ConnectionOptions::kMaxConnectionCountLimit));
    std::vector<std::unique_ptr<Worker>> workers;
    bool ok = true;
    for (int i = 0; i < workerCount && ok; ++i)
    {
        workers.push_back(std::make_unique<Worker>(this, i));
        ok = workers.back()->start();
    }

    KwMutexLocker lock(&m_mutex);
    if (!ok || m_stopping)
    {
        // The workers that did open leave at once: takeTask() sees no start.
        m_abortingStart = true;
        m_condition.wakeAll();
        lock.unlock();
        for (auto& worker: workers)
            worker->join();
        workers.clear();
        if (m_checkpointer)
            m_checkpointer->stop(); //< after every writer has closed
        lock.relock();
        m_abortingStart = false;
        return false;
    }

    m_workers = std::move(workers);
    m_started = true;
    m_condition.wakeAll();
    VELA_INFO(this, "Connected to %1 with %2 connection(s)", m_options.toString(), workerCount);
    return true;
}

void AsyncSqlQueryExecutor::executeUpdate(DbFunc dbUpdateFunc, CompletionHandler completionHandler)
{
    post(TaskType::update, std::move(dbUpdateFunc), std::move(completionHandler));
}

void AsyncSqlQueryExecutor::executeSelect(DbFunc dbSelectFunc, CompletionHandler completionHandler)
{
    post(TaskType::select, std::move(dbSelectFunc), std::move(completionHandler));
}

DBResult AsyncSqlQueryExecutor::executeUpdateSync(DbFunc dbUpdateFunc)
{
    return executeSync(TaskType::update, std::move(dbUpdateFunc));
}

DBResult AsyncSqlQueryExecutor::executeSelectSync(DbFunc dbSelectFunc)
{
    return executeSync(TaskType::select, std::move(dbSelectFunc));
}

DBResult AsyncSqlQueryExecutor::executeSync(TaskType type, DbFunc dbFunc)
{
    if (tlsExecutor == this && tlsContext)
    {
        // Already on one of our threads, inside a piece of work: run it right here.
        return dbFunc(tlsContext);
    }

    {
        KwMutexLocker lock(&m_mutex);
        if (!m_started || m_stopping)
            return DBResult::cancelled;
    }

    std::promise<DBResult> done;
    auto doneFuture = done.get_future();
    post(type, std::move(dbFunc),
        [done = std::move(done)](QueryContext*, DBResult result) mutable { done.set_value(result); });
    return doneFuture.get();
}

void AsyncSqlQueryExecutor::post(TaskType type, DbFunc dbFunc, CompletionHandler completionHandler)
{
    KwMutexLocker lock(&m_mutex);
    if (m_stopping)
    {
        lock.unlock();
        VELA_DEBUG(this, "Database work handed over after stop is not run");
        if (completionHandler)
            completionHandler(nullptr, DBResult::cancelled);
        return;
    }

    Task task;
    task.type = type;
    task.dbFunc = std::move(dbFunc);
    task.completionHandler = std::move(completionHandler);
    m_queue.push_back(std::move(task));
    m_condition.wakeOne();
}

bool AsyncSqlQueryExecutor::takeTask(Task* task)
{
    KwMutexLocker lock(&m_mutex);
    m_condition.wait(&lock,
        [this]()
        {
            return m_abortingStart || (m_started && !m_queue.empty()) || (m_stopping && m_queue.empty());
        });
    if (m_abortingStart || m_queue.empty())
        return false;

    *task = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void AsyncSqlQueryExecutor::pleaseStopSync()
{
    std::vector<std::unique_ptr<Worker>> workers;
    {
        KwMutexLocker lock(&m_mutex);
        if (m_stopping && m_workers.empty() && m_queue.empty())
            return;
        m_stopping = true;
        workers = std::move(m_workers);
        m_workers.clear();
        m_condition.wakeAll();
    }

    for (const auto& worker: workers)
    {
        if (worker->threadId() == std::this_thread::get_id())
        {
            VELA_ASSERT(false, "pleaseStopSync() called from the executor's own thread");
            return;
        }
    }
    for (auto& worker: workers)
        worker->join();
    if (m_checkpointer)
        m_checkpointer->stop(); //< after every writer has closed

    // Only work queued while no worker ever ran (start() failed or was never called) is left.
    std::deque<Task> leftOver;
    {
        KwMutexLocker lock(&m_mutex);
        leftOver.swap(m_queue);
        m_started = false;
    }
    if (!leftOver.empty())
    {
        VELA_WARNING(this, "%1 piece(s) of database work were not run: no connection to %2",
            leftOver.size(), m_options.toString());
    }
    for (auto& task: leftOver)
    {
        if (task.completionHandler)
            task.completionHandler(nullptr, DBResult::cancelled);
    }
}

bool AsyncSqlQueryExecutor::isRunning() const
{
    KwMutexLocker lock(&m_mutex);
    return m_started && !m_stopping;
}

std::size_t AsyncSqlQueryExecutor::queueSize() const
{
    KwMutexLocker lock(&m_mutex);
    return m_queue.size();
}

const ConnectionOptions& AsyncSqlQueryExecutor::connectionOptions() const
{
    return m_options;
}

QString AsyncSqlQueryExecutor::hidePassword(QString text) const
{
    if (!m_options.password.isEmpty())
        text.replace(m_options.password, QStringLiteral("********"));
    return text;
}

} // namespace vela::utils::db
