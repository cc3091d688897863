#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/utils/abstract_service_settings.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"
#include "platform/utils/stoppable.h"

namespace vela::utils {

/**
 * The base of a long-running service. exec():
 *
 * 1. makes the settings with createSettings() and loads them from the command line (the program
 *    path, "-e", "--conf-file PATH", "--help", "-group/key value" pairs; see BasicServiceSettings);
 *    a settings failure (a refused value included) is one error line on stderr and exit code 2;
 * 2. with "--version", prints the version text and returns 0; with "--help", prints the help
 *    text and returns 0;
 * 3. starts logging from logging(): level, a rotated file in the log directory (by default the data
 *    directory + "/log", which is created when missing; a directory that cannot be created only
 *    costs the file), stderr;
 * 4. ignores SIGPIPE, stops the main loop on SIGINT and SIGTERM (a second one ends the process
 *    at once) and reloads on SIGHUP (see service_signals.h and runMainLoop());
 * 5. calls serviceMain() and returns its result. An exception leaving serviceMain() is one error
 *    line, "%1 has stopped on error: %2", in the log and on stderr, and exit code 1.
 *
 * The started handler is called once: with true when runMainLoop() starts, with false when exec()
 * ends without the main loop having run (settings failure, help, exception).
 * The logging set up by exec() is undone when it returns.
 */
class Service: public KwStoppable
{
public:
    /** Exit code of a settings or command-line failure. */
    static constexpr int kSettingsFailureExitCode = 2;
    /** Exit code when serviceMain() throws. */
    static constexpr int kStartupFailureExitCode = 1;

    Service(int argc, char** argv, const QString& name);
    ~Service() override;

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /** Runs the service on the calling thread until it stops. Called once. */
    int exec();

    /** Makes runMainLoop() return (now, or at once when it starts later). Any thread. */
    void pleaseStop() override;

    /** Called once with whether the service started; set before exec(). */
    void setOnStartedEventHandler(MoveOnlyFunc<void(bool /*started*/)> handler);

    const QString& serviceName() const { return m_name; }

protected:
    virtual std::unique_ptr<AbstractServiceSettings> createSettings() = 0;

    /** The service itself; usually builds everything, calls runMainLoop() and tears down. */
    virtual int serviceMain(const AbstractServiceSettings& settings) = 0;

    /**
     * Logs "%1 has started" (info), reports a successful start, then blocks until pleaseStop() or
     * a termination signal. Returns 0.
     *
     * On SIGHUP, on this thread: the log file is reopened under its configured name, the log
     * levels (log/logLevel, log/tagLevels) are read again from the settings file and the command
     * line, reload() runs, and one line "SIGHUP: ..." says what was done. Other settings are not
     * applied again. About once a second the lines held back by rate limiting are flushed.
     */
    int runMainLoop();

    /**
     * Makes the process run as the system user `name` (empty: nothing to do) for the rest of its
     * life; meant for serviceMain(), once every socket is bound. Before the switch, everything
     * the process writes is given to the user and the user's group: the data directory, the log
     * directory and log files, and the service's own `directories` and `files` (paths that do
     * not exist are skipped). A symbolic link inside the data directory is refused, never
     * followed; "/" is never given, nor a directory that everyone may write to already. After
     * the switch each of them is checked to be writable by the user.
     *
     * Throws std::runtime_error with one clear line when the user does not exist, the process
     * is not root (and not that user already), a path cannot be given, the switch fails, or a
     * path is not writable afterwards.
     */
    void runAsUser(
        const QString& name,
        const AbstractServiceSettings& settings,
        const QStringList& directories,
        const QStringList& files);

    /**
     * The service's own part of a SIGHUP, run on the thread of runMainLoop(); returns a short text
     * of what it did for the reload line (empty: nothing). The default does nothing.
     */
    virtual QString reload();

    /** Whether runMainLoop() ended on a termination signal (not on pleaseStop()). */
    bool isStoppedBySignal() const;

    /** Whether pleaseStop() has been called. Any thread. */
    bool isStopRequested() const { return m_stopRequested.load(); }

private:
    class LoggingScope;

    /** Main loop wake-up period, for the rate-limited lines. */
    static constexpr int kMainLoopTickMs = 1000;

    void reportStarted(bool started);
    int runService(AbstractServiceSettings* settings);
    void handleReload();

    /** Name in log lines ("%1 has stopped on error"). */
    QString m_name;
    /** Copies of the command-line arguments. */
    std::vector<QByteArray> m_args;
    /** Guards m_startedHandler. */
    KwMutex m_mutex;
    /** Called once by reportStarted(). */
    MoveOnlyFunc<void(bool)> m_startedHandler;
    /** Whether reportStarted() has run. */
    bool m_startedReported = false;
    /** Set by pleaseStop(); sticky. */
    std::atomic<bool> m_stopRequested{false};
    /** The logging of the running exec(); null outside it. Used on the exec() thread only. */
    LoggingScope* m_logging = nullptr;
    /** SIGHUPs already handled by runMainLoop(). */
    std::uint64_t m_reloadsSeen = 0;
    /** Set when runMainLoop() ended on a termination signal. */
    bool m_stoppedBySignal = false;
    /** Self-pipe that wakes runMainLoop(): [0] is read, [1] is written by pleaseStop(). */
    int m_stopPipe[2] = {-1, -1};
};

} // namespace vela::utils
