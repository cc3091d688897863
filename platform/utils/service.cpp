#include "service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include "platform/utils/current_process.h"
#include "platform/utils/log/log.h"
#include "platform/utils/log/rotating_file_writer.h"

namespace vela::utils {

namespace {

// Termination signals. The handler only writes to a pipe (async-signal-safe); the pipe is never
// drained, so every main loop running then or later sees it: the process is on its way out.
int g_signalPipe[2] = {-1, -1};
std::mutex g_signalMutex;
int g_signalUsers = 0;
struct sigaction g_previousInt;
struct sigaction g_previousTerm;
struct sigaction g_previousPipe;

extern "C" void onTerminationSignal(int /*signal*/)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void installSignalHandlers()
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (g_signalUsers++ > 0)
        return;

    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        VELA_ERROR(log::Tag::main(), "Cannot create the signal pipe: %1", std::strerror(errno));
        return;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // A second signal of the same kind ends the process at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, &g_previousInt);
    ::sigaction(SIGTERM, &action, &g_previousTerm);

    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_previousPipe);
}

void restoreSignalHandlers()
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (--g_signalUsers > 0)
        return;
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGPIPE, &g_previousPipe, nullptr);
}

int signalPipeReadEnd()
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    return g_signalPipe[0];
}

} // namespace

// ------------------------------------------------------------------------------------------------

/** The logging of one exec(): applied by the constructor, undone by the destructor. */
class Service::LoggingScope
{
public:
    LoggingScope(const AbstractServiceSettings& settings):
        m_previousLevel(log::maxLevel()),
        m_previousToStderr(log::isToStderr())
    {
        const log::Settings logging = settings.logging();
        log::setMaxLevel(logging.level);
        log::setTagLevels(logging.tagLevels);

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
    for (int i = 0; i < argc; ++i)
        m_args.emplace_back(argv[i]);
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        const int error = errno;
        throw std::runtime_error(std::string("Cannot create the stop pipe: ") + std::strerror(error));
    }
}

Service::~Service()
{
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
}

void Service::setOnStartedEventHandler(MoveOnlyFunc<void(bool)> handler)
{
    KwMutexLocker lock(&m_mutex);
    m_startedHandler = std::move(handler);
}

void Service::pleaseStop()
{
    if (m_stopRequested.exchange(true))
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopPipe[1], &byte, 1);
}

int Service::exec()
{
    std::vector<const char*> argv;
    for (const auto& arg: m_args)
        argv.push_back(arg.constData());
    argv.push_back(nullptr);

    std::unique_ptr<AbstractServiceSettings> settings;
    try
    {
        settings = createSettings();
        settings->load(static_cast<int>(m_args.size()), argv.data());
    }
    catch (const std::exception& e)
    {
        VELA_ERROR(log::Tag::main(), "%1: cannot load settings: %2", m_name, e.what());
        reportStarted(false);
        return kSettingsFailureExitCode;
    }

    if (settings->isShowVersionRequested())
    {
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
    LoggingScope logging(*settings);
    m_loggingScope = &logging;

    const QString dataDir = settings->dataDir();
    if (!dataDir.isEmpty() && !QDir().mkpath(dataDir))
        VELA_WARNING(this, "Cannot create data directory %1", dataDir);

    installSignalHandlers();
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
    restoreSignalHandlers();
    m_loggingScope = nullptr;

    if (!failure.isNull())
    {
        const QString line = QStringLiteral("%1 has stopped on error: %2").arg(m_name, failure);
        // Written whatever the level: this is the one line that says why the service ended.
        log::logForced(log::Level::error, log::Tag(this), line);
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

int Service::runMainLoop()
{
    VELA_INFO(this, "%1 has started", m_name);
    reportStarted(true);

    const int signalFd = signalPipeReadEnd();
    while (!m_stopRequested.load())
    {
        struct pollfd fds[2];
        fds[0].fd = m_stopPipe[0];
        fds[0].events = POLLIN;
        fds[1].fd = signalFd;
        fds[1].events = POLLIN;
        const int count = ::poll(fds, signalFd >= 0 ? 2 : 1, -1);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            VELA_ERROR(this, "Main loop cannot wait: %1", std::strerror(errno));
            break;
        }
        if (signalFd >= 0 && (fds[1].revents & POLLIN))
        {
            VELA_INFO(this, "%1 received a termination signal; stopping", m_name);
            break;
        }
    }
    return 0;
}

void Service::runAsUser(
    const QString& name,
    const AbstractServiceSettings& settings,
    const QStringList& directories,
    const QStringList& files)
{
    if (name.isEmpty())
        return;

    const auto failure =
        [&name](const QString& text)
        {
            return std::runtime_error(QStringLiteral("Cannot run as user %1: %2").arg(name, text).toStdString());
        };

    QString errorText;
    const std::optional<SystemUser> user = CurrentProcess::findUser(name, &errorText);
    if (!user)
        throw failure(errorText);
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
    if (m_loggingScope && m_loggingScope->fileWriter())
    {
        allDirectories.append(m_loggingScope->fileWriter()->directory());
        allFiles.append(m_loggingScope->fileWriter()->existingFilePaths());
    }
    allDirectories.append(directories);
    allFiles.append(files);

    const auto absolute =
        [](const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); };
    const QString dataDirPath = dataDir.isEmpty() ? QString() : absolute(dataDir);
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
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue; //< not there: nothing of it to give
        if (S_ISLNK(info.st_mode))
        {
            if (isInsideDataDir(path))
                throw failure(QStringLiteral("%1 is a symbolic link inside the data directory").arg(path));
            path = QFileInfo(path).canonicalFilePath();
            if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
                throw failure(QStringLiteral("%1 is a symbolic link to nothing").arg(absolute(directory)));
        }
        if (!S_ISDIR(info.st_mode))
            throw failure(QStringLiteral("%1 is not a directory").arg(path));
        if (path == QLatin1String("/"))
            throw failure(QStringLiteral("the root directory is not given to a user"));
        if (givenDirectories.contains(path))
            continue;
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

    if (!CurrentProcess::switchToUser(*user, &errorText))
        throw failure(errorText);

    for (const QString& path: givenDirectories)
    {
        if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
            throw failure(QStringLiteral("the user cannot write in %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    for (const QString& path: givenFiles)
    {
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)
            throw failure(QStringLiteral("the user cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

void Service::reportStarted(bool started)
{
    MoveOnlyFunc<void(bool)> handler;
    {
        KwMutexLocker lock(&m_mutex);
        if (m_startedReported)
            return;
        m_startedReported = true;
        handler = std::move(m_startedHandler);
    }
    if (handler)
        handler(started);
}

} // namespace vela::utils
