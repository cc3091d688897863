/*
 * Takes a service from its settings to its exit code. exec() loads the settings, and runService()
 * puts logging and signal handling around serviceMain() and turns an exception from it into a
 * failure code. runMainLoop() is where a started service waits for pleaseStop(), a termination
 * signal or a reload. m_logging points to the logging scope on runService()'s stack, so reloads
 * and runAsUser() reach the log file only while serviceMain() runs. The outcome of the start is
 * reported once, by whichever path gets there first.
 */
#include "service.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include "platform/utils/current_process.h"
#include "platform/utils/log/log.h"
#include "platform/utils/log/rate_limited_log.h"
#include "platform/utils/log/rotating_file_writer.h"
#include "platform/utils/service_manager_notify.h"
#include "platform/utils/service_signals.h"

namespace vela::utils {

// ------------------------------------------------------------------------------------------------

/** The logging of one exec(): applied by the constructor, undone by the destructor. */
class Service::LoggingScope
{
public:
    // The previous level and stderr switch are read in the initializers, before the body changes
    // either, so that the destructor can put them back. A log file that cannot be opened costs a
    // warning, not the start.
    LoggingScope(const AbstractServiceSettings& settings):
        m_previousLevel(log::maxLevel()),
        m_previousToStderr(log::isToStderr())
    {
        const log::Settings logging = settings.logging();
        applyLevels(logging);

        if (logging.isFileLogEnabled())
        {
            const QString dir = !logging.logDir.isEmpty()
                ? logging.logDir
                : settings.dataDir() + QStringLiteral("/log");
            const QString baseName = !logging.logBaseName.isEmpty()
                ? logging.logBaseName
                : settings.moduleName();
            auto writer = std::make_shared<log::RotatingFileWriter>(
                dir, baseName, logging.maxFileSize, logging.maxBackupCount);
            QString errorText;
            if (writer->open(&errorText))
            {
                // Set only once the file is open: a null writer is how the stderr fallback,
                // reopenFile() and runAsUser() know that there is no log file.
                m_fileWriter = writer;
                log::addWriter(m_fileWriter);
            }
            else
            {
                VELA_WARNING(log::Tag::main(), "%1; logging without a file", errorText);
            }
        }

        // Never silent: without a file, stderr stays on whatever the settings say.
        log::setToStderr(logging.toStderr || !m_fileWriter);
    }

    /** The log file writer; null when no file is written. */
    const std::shared_ptr<log::RotatingFileWriter>& fileWriter() const { return m_fileWriter; }

    ~LoggingScope()
    {
        if (m_fileWriter)
            log::removeWriter(m_fileWriter);
        log::setToStderr(m_previousToStderr);
        log::setTagLevels({});
        log::setMaxLevel(m_previousLevel);
    }

    LoggingScope(const LoggingScope&) = delete;
    LoggingScope& operator=(const LoggingScope&) = delete;

    /**
     * Closes the log file and opens the configured name again, a new file when the old one was
     * renamed away (logrotate). Returns what it did, for the reload line.
     */
    QString reopenFile()
    {
        if (!m_fileWriter)
            return QStringLiteral("no log file");
        QString errorText;
        // After a failure the writer stays registered, so a later reload can try the same name
        // again.
        if (!m_fileWriter->reopen(&errorText))
        {
            VELA_WARNING(log::Tag::main(), "%1; the log file is not written", errorText);
            return QStringLiteral("log file %1 cannot be reopened").arg(m_fileWriter->filePath());
        }
        return QStringLiteral("log file %1 reopened").arg(m_fileWriter->filePath());
    }

    /** Applies the levels of `logging`; returns them as text. */
    static QString applyLevels(const log::Settings& logging)
    {
        // Shared by the start and by handleReload(). A reload changes only these levels: the file
        // name, size limit, backup count and stderr switch stay as they were at the start.
        log::setMaxLevel(logging.level);
        log::setTagLevels(logging.tagLevels);
        QStringList tagLevels;
        for (const auto& [prefix, level]: logging.tagLevels)
            tagLevels.push_back(prefix + QLatin1Char('=') + log::toString(level));
        return QStringLiteral("log level %1, tag levels %2").arg(
            log::toString(logging.level),
            tagLevels.isEmpty() ? QStringLiteral("none") : tagLevels.join(QLatin1Char(';')));
    }

private:
    /** Level before exec(). */
    const log::Level m_previousLevel;
    /** Stderr output before exec(). */
    const bool m_previousToStderr;
    /** The log file, when one is written. */
    std::shared_ptr<log::RotatingFileWriter> m_fileWriter;
};

// ------------------------------------------------------------------------------------------------

Service::Service(int argc, char** argv, const QString& name):
    m_name(name)
{
    // Kept because the arguments are parsed more than once: by exec(), and again at each reload.
    for (int i = 0; i < argc; ++i)
        m_args.emplace_back(argv[i]);
    // Non-blocking, so that pleaseStop() can never hang in its write; close-on-exec, so that
    // programs started by the service do not inherit the pipe.
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        // Saved first, since building the message may change errno.
        const int error = errno;
        throw std::runtime_error(std::string("Cannot create the stop pipe: ") + std::strerror(error));
    }
}

// No thread may call pleaseStop() any more: its write would go to a closed descriptor, or to
// whatever has reused the number.
Service::~Service()
{
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
}

// The handler must be set before the outcome is reported; one set later is stored but not called.
void Service::setOnStartedEventHandler(MoveOnlyFunc<void(bool)> handler)
{
    KwMutexLocker lock(&m_mutex);
    m_startedHandler = std::move(handler);
}

void Service::pleaseStop()
{
    // Only the first call writes. One byte is enough, because the loop never reads it and the pipe
    // stays readable.
    if (m_stopRequested.exchange(true))
        return;
    const char byte = 1;
    // The result can be ignored: the flag is already set, and the loop looks at it after each tick
    // even if no byte arrives.
    [[maybe_unused]] const ssize_t written = ::write(m_stopPipe[1], &byte, 1);
}

int Service::exec()
{
    std::vector<const char*> argv;
    for (const auto& arg: m_args)
        argv.push_back(arg.constData());
    // The array ends with a null pointer as main()'s argv does; the count passed to load() leaves
    // it out.
    argv.push_back(nullptr);

    std::unique_ptr<AbstractServiceSettings> settings;
    try
    {
        settings = createSettings();
        settings->load(static_cast<int>(m_args.size()), argv.data());
    }
    catch (const std::exception& e)
    {
        // No LoggingScope exists yet, so this line goes out under the logging that was in force
        // before exec().
        VELA_ERROR(log::Tag::main(), "%1: cannot load settings: %2", m_name, e.what());
        reportStarted(false);
        return kSettingsFailureExitCode;
    }

    if (settings->isShowVersionRequested())
    {
        // Asking for the version or the help is a success for the caller of the process (0), but
        // the service has not started, hence the false report.
        settings->printVersion();
        reportStarted(false);
        return 0;
    }

    if (settings->isShowHelpRequested())
    {
        settings->printCmdLineArgsHelp();
        reportStarted(false);
        return 0;
    }

    const int result = runService(settings.get());
    reportStarted(false); //< no effect when the main loop has run
    return result;
}

int Service::runService(AbstractServiceSettings* settings)
{
    // Lives until the function returns, so the line about a failure further down still reaches the
    // log file, although m_logging is cleared before it.
    LoggingScope logging(*settings);
    m_logging = &logging;

    const QString dataDir = settings->dataDir();
    if (!dataDir.isEmpty() && !QDir().mkpath(dataDir))
        VELA_WARNING(this, "Cannot create data directory %1", dataDir);

    m_logging = &logging;
    // Before serviceMain(), so that signals sent during a long start-up wait for the main loop.
    service_signals::install();
    int result = kStartupFailureExitCode;
    QString failure;
    try
    {
        VELA_INFO(this, "%1 is starting", m_name);
        result = serviceMain(*settings);
    }
    catch (const std::exception& e)
    {
        failure = QString::fromLocal8Bit(e.what());
    }
    catch (...)
    {
        failure = QStringLiteral("unknown exception");
    }
    // Reached after an exception too, since both kinds are caught above.
    service_signals::restore();
    // Nothing counted in a window that is still open is lost at the end.
    log::flushSuppressedLines(log::RateLimitedKind::Clock::now() + std::chrono::hours(1));
    m_logging = nullptr;

    if (!failure.isNull())
    {
        const QString line = QStringLiteral("%1 has stopped on error: %2").arg(m_name, failure);
        // Written whatever the level: this is the one line that says why the service ended.
        log::logForced(log::Level::error, log::Tag(this), line);
        service_manager::notifyStatus(line);
        // Only when logging does not go to stderr, so that the reason is not printed there twice.
        if (!log::isToStderr())
        {
            const QByteArray text = line.toLocal8Bit() + '\n';
            std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
            std::fflush(stderr);
        }
        return kStartupFailureExitCode;
    }
    return result;
}

// Each turn looks for a stop request, then a termination, then a reload, and sleeps only when
// there is none of them. Reload signals are compared by count, so several that arrive together
// cause one reload: with 2 seen and 5 counted, handleReload() runs once and 5 is remembered.
int Service::runMainLoop()
{
    // Reloads asked for before the service started have nothing to reload yet; one asked for
    // after the readiness notification (or the started event) is handled. The count is therefore
    // read before either is sent.
    // The signals stay blocked on every thread: the loop takes them from the signalfd (those
    // sent during start-up are queued there already).
    m_reloadsSeen = service_signals::reloadCount();
    VELA_INFO(this, "%1 has started", m_name);
    reportStarted(true);
    service_manager::notifyReady(QStringLiteral("%1 has started").arg(m_name));

    const int signalFd = service_signals::wakeUpFd();
    const int queuedSignalsFd = service_signals::signalFd();
    while (!m_stopRequested.load())
    {
        // Must come before the counts are read, so that they include the signals waiting in the
        // signalfd.
        service_signals::takeQueued();
        if (service_signals::terminationCount() > 0)
        {
            // Also tells the code after the loop that the service manager already knows of the
            // stop.
            m_stoppedBySignal = true;
            VELA_INFO(this, "%1 received a termination signal; stopping", m_name);
            service_manager::notifyStopping(
                QStringLiteral("%1 received a termination signal; stopping").arg(m_name));
            break;
        }
        const std::uint64_t reloads = service_signals::reloadCount();
        if (reloads != m_reloadsSeen)
        {
            // Stored before the reload runs, so that a signal counted during it makes the numbers
            // differ again and causes another one.
            m_reloadsSeen = reloads;
            handleReload();
            continue;
        }

        struct pollfd fds[3];
        fds[0].fd = m_stopPipe[0];
        fds[0].events = POLLIN;
        fds[1].fd = signalFd; //< a negative descriptor is left out by poll
        fds[1].events = POLLIN;
        fds[2].fd = queuedSignalsFd;
        fds[2].events = POLLIN;
        // Woken at least once a second to write the lines that rate limiting has held back.
        const int count = ::poll(fds, 3, kMainLoopTickMs);
        log::flushSuppressedLines();
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            VELA_ERROR(this, "Main loop cannot wait: %1", std::strerror(errno));
            break;
        }
        // Only the wake-up descriptor is emptied here. The signalfd is read by takeQueued() on the
        // next turn, and the stop pipe is left readable because the loop is about to end.
        if (signalFd >= 0 && (fds[1].revents & POLLIN))
            service_signals::drainWakeUps();
    }
    // From here on (the drain) the handlers take the signals: a second termination ends the
    // process at once.
    service_signals::acceptOnThisThread();
    if (!m_stoppedBySignal)
        service_manager::notifyStopping(QStringLiteral("%1 is stopping").arg(m_name));
    return 0;
}

// Works in fixed phases: find the user, collect the paths, check them all, change their owner,
// switch, then test access as the new user. An empty name leaves the process as it is. Any failure
// is thrown as a std::runtime_error, which runService() turns into a start-up failure when it
// leaves serviceMain().
void Service::runAsUser(
    const QString& name,
    const AbstractServiceSettings& settings,
    const QStringList& directories,
    const QStringList& files)
{
    if (name.isEmpty())
        return;

    // Builds the exception without throwing it, so that the throw stays visible at each place of
    // use.
    const auto failure =
        [&name](const QString& text)
        {
            return std::runtime_error(QStringLiteral("Cannot run as user %1: %2").arg(name, text).toStdString());
        };

    QString errorText;
    const std::optional<SystemUser> user = CurrentProcess::findUser(name, &errorText);
    if (!user)
        throw failure(errorText);
    // A process already running as that user needs no root: it changes no owners, but its paths go
    // through the same checks.
    const bool alreadyThatUser = CurrentProcess::isRunningAs(*user);
    if (!alreadyThatUser && ::geteuid() != 0)
    {
        throw failure(QStringLiteral("only root can switch users, and the process runs as uid %1")
            .arg(static_cast<qulonglong>(::geteuid())));
    }

    QStringList allDirectories;
    QStringList allFiles;
    const QString dataDir = settings.dataDir();
    if (!dataDir.isEmpty())
        allDirectories.append(dataDir);
    // The log was opened before the switch. Later rotations rename files in its directory and open
    // new ones, so the directory must be given as well as the files.
    if (m_logging && m_logging->fileWriter())
    {
        allDirectories.append(m_logging->fileWriter()->directory());
        allFiles.append(m_logging->fileWriter()->existingFilePaths());
    }
    allDirectories.append(directories);
    allFiles.append(files);

    // Gives one spelling per path: relative paths start from the current directory, and "..",
    // doubled and trailing slashes go. The prefix test and the search for duplicates depend on it;
    // symbolic links are not resolved here.
    const auto absolute =
        [](const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); };
    const QString dataDirPath = dataDir.isEmpty() ? QString() : absolute(dataDir);
    // The slash keeps out siblings: for /srv/a, the path /srv/a/log is inside, while /srv/ab and
    // /srv/a itself are not. The data directory may therefore be a link itself.
    const auto isInsideDataDir =
        [&dataDirPath](const QString& path)
        {
            return !dataDirPath.isEmpty() && path.startsWith(dataDirPath + QLatin1Char('/'));
        };

    // What is given, as found before the switch (symbolic links of the operator resolved).
    QStringList givenDirectories;
    QStringList givenFiles;
    QStringList toGive;
    for (const QString& directory: allDirectories)
    {
        QString path = absolute(directory);
        struct stat info;
        // lstat() describes the link itself; stat() would follow it and hide that there is one.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue; //< not there: nothing of it to give
        if (S_ISLNK(info.st_mode))
        {
            // The data directory is writable by the service user, so a link in it need not come
            // from the operator, and following it as root could give away a directory elsewhere.
            if (isInsideDataDir(path))
                throw failure(QStringLiteral("%1 is a symbolic link inside the data directory").arg(path));
            // The target replaces the link, and stat() refreshes `info`, so the type and mode
            // checks below judge the directory that would really be given.
            path = QFileInfo(path).canonicalFilePath();
            if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
                throw failure(QStringLiteral("%1 is a symbolic link to nothing").arg(absolute(directory)));
        }
        if (!S_ISDIR(info.st_mode))
            throw failure(QStringLiteral("%1 is not a directory").arg(path));
        if (path == QLatin1String("/"))
            throw failure(QStringLiteral("the root directory is not given to a user"));
        // The same directory may come from several sources, for example as the data directory and
        // again in `directories`.
        if (givenDirectories.contains(path))
            continue;
        // Recorded even when its owner is left alone, because the access test after the switch
        // covers it too.
        givenDirectories.append(path);
        // A directory everyone may write to (such as /tmp) stays as it is.
        if (!(info.st_mode & S_IWOTH))
            toGive.append(path);
    }
    for (const QString& file: allFiles)
    {
        const QString path = absolute(file);
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        // Stricter than for directories: a file that is a link is refused wherever it lies. A file
        // that does not exist yet is skipped above.
        if (S_ISLNK(info.st_mode))
            throw failure(QStringLiteral("%1 is a symbolic link").arg(path));
        if (!S_ISREG(info.st_mode))
            throw failure(QStringLiteral("%1 is not a regular file").arg(path));
        if (givenFiles.contains(path))
            continue;
        givenFiles.append(path);
        toGive.append(path);
    }

    // Nothing is changed before every path has been found fit.
    if (!alreadyThatUser)
    {
        VELA_INFO(this, "Giving to user %1: %2", name, toGive.join(QStringLiteral(", ")));
        for (const QString& path: toGive)
        {
            if (!CurrentProcess::giveToUser(path, *user, &errorText))
                throw failure(QStringLiteral("cannot give %1 to the user: %2").arg(path, errorText));
        }
    }

    // After the owners have been changed, since that needs the root rights which the switch gives
    // up.
    if (!CurrentProcess::switchToUser(*user, &errorText))
        throw failure(errorText);

    for (const QString& path: givenDirectories)
    {
        // access() answers for the real user id, so the test says something about the new user
        // only after the switch. Creating, renaming and deleting entries takes both write and
        // search permission on the directory.
        if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
            throw failure(QStringLiteral("the user cannot write in %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    for (const QString& path: givenFiles)
    {
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)
            throw failure(QStringLiteral("the user cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

// Runs on the main loop's thread, so a termination signal waits until it is finished. The log file
// is reopened first, so that the lines of the reload itself go to the new file. Each step adds a
// piece to `done`, which becomes one log line and the final status.
void Service::handleReload()
{
    service_manager::notifyReloading(QStringLiteral("SIGHUP: reading the settings again"));
    QStringList done;
    if (m_logging)
        done.push_back(m_logging->reopenFile());

    // The levels are read again from the settings file (and the command line, which still wins).
    std::vector<const char*> argv;
    for (const auto& arg: m_args)
        argv.push_back(arg.constData());
    argv.push_back(nullptr);
    try
    {
        // A temporary object of which only the logging levels are used; the settings that
        // serviceMain() received do not change.
        std::unique_ptr<AbstractServiceSettings> settings = createSettings();
        settings->load(static_cast<int>(m_args.size()), argv.data());
        done.push_back(LoggingScope::applyLevels(settings->logging()));
    }
    catch (const std::exception& e)
    {
        // The levels really are unchanged, because applyLevels() runs only after load() has
        // succeeded. The rest of the reload goes on.
        VELA_WARNING(this, "Cannot read the settings again: %1", e.what());
        done.push_back(QStringLiteral("log levels kept (the settings do not read)"));
    }

    const QString own = reload();
    if (!own.isEmpty())
        done.push_back(own);
    VELA_ALWAYS(this, "SIGHUP: %1", done.join(QStringLiteral("; ")));
    // Sent even when the settings could not be read, since it ends the reloading state announced
    // at the top.
    service_manager::notifyReady(QStringLiteral("SIGHUP: %1").arg(done.join(QStringLiteral("; "))));
}

// Does nothing by itself; the empty text keeps handleReload() from adding an entry to its line.
QString Service::reload()
{
    return QString();
}

// False after pleaseStop(), also when a signal arrives at the same time but the loop sees the stop
// request first.
bool Service::isStoppedBySignal() const
{
    return m_stoppedBySignal;
}

// The first call wins: true from runMainLoop() makes the later false from exec() void, while a
// service that ends before its main loop reports false.
void Service::reportStarted(bool started)
{
    MoveOnlyFunc<void(bool)> handler;
    {
        KwMutexLocker lock(&m_mutex);
        if (m_startedReported)
            return;
        m_startedReported = true;
        // Moved out under the lock but called after it is released: the mutex is not recursive, so
        // a handler calling setOnStartedEventHandler() would otherwise deadlock.
        handler = std::move(m_startedHandler);
    }
    if (handler)
        handler(started);
}

} // namespace vela::utils
