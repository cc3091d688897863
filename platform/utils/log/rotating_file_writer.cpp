/*
 * Appends log lines to one file and, before a line would take it past the size limit, shifts it
 * into numbered backups. open() has to succeed before write() has an effect, since lines are
 * dropped while no descriptor is open. m_mutex guards the descriptor, the tracked size and the
 * failure flag; openFile(), rotate() and reportFailure() expect the caller to hold it.
 */
#include "rotating_file_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace vela::utils::log {

RotatingFileWriter::RotatingFileWriter(
    QString dir, QString baseName, std::uint32_t maxFileSize, std::uint8_t maxBackupCount)
    :
    m_dir(std::move(dir)),
    m_baseName(std::move(baseName)),
    m_maxFileSize(maxFileSize),
    m_maxBackupCount(maxBackupCount)
{
}

RotatingFileWriter::~RotatingFileWriter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
}

QString RotatingFileWriter::filePath() const
{
    return m_dir + QLatin1Char('/') + m_baseName + QStringLiteral(".log");
}

QStringList RotatingFileWriter::existingFilePaths() const
{
    QStringList paths;
    const QString base = filePath();
    if (QFileInfo::exists(base))
        paths.append(base);
    // Newest backup first; missing numbers are skipped.
    for (int i = 1; i <= m_maxBackupCount; ++i)
    {
        const QString backup = base + QLatin1Char('.') + QString::number(i);
        if (QFileInfo::exists(backup))
            paths.append(backup);
    }
    return paths;
}

bool RotatingFileWriter::open(QString* errorText)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!QDir().mkpath(m_dir))
    {
        if (errorText)
            *errorText = QStringLiteral("Cannot create log directory %1").arg(m_dir);
        return false;
    }
    return openFile(errorText);
}

bool RotatingFileWriter::reopen(QString* errorText)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!QDir().mkpath(m_dir))
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
        if (errorText)
            *errorText = QStringLiteral("Cannot create log directory %1").arg(m_dir);
        return false;
    }
    // Lets a failure after the reopen be reported even if an earlier one already was.
    m_failureReported = false;
    return openFile(errorText);
}

bool RotatingFileWriter::openFile(QString* errorText)
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
    const QByteArray path = QFile::encodeName(filePath());
    // O_APPEND makes each write go to the current end, which rotate() relies on after truncating
    // in place. O_NOFOLLOW makes the call fail when the log file's name is a symbolic link.
    m_fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (m_fd < 0)
    {
        // Saved first, because building the message may change errno.
        const int error = errno;
        if (errorText)
        {
            *errorText = QStringLiteral("Cannot open log file %1: %2")
                .arg(filePath(), QString::fromLocal8Bit(std::strerror(error)));
        }
        return false;
    }
    struct stat info;
    // Counting starts from what the file already holds, so the limit also covers lines of earlier
    // runs.
    m_size = ::fstat(m_fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return true;
}

void RotatingFileWriter::write(Level /*level*/, const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a limit of 100, a 20-byte line still fits at size 80 but rotates first at 90. An empty
    // file is never rotated, so a line longer than the limit is written whole.
    if (m_maxFileSize > 0 && m_size > 0 && m_size + static_cast<std::uint64_t>(line.size()) > m_maxFileSize)
        rotate();
    if (m_fd < 0)
        return;

    const char* data = line.constData();
    std::size_t left = static_cast<std::size_t>(line.size());
    while (left > 0)
    {
        // May take only part of the line, so the loop goes on with the rest and counts the bytes
        // really written.
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            const int error = errno;
            reportFailure(QStringLiteral("Cannot write log file %1: %2")
                .arg(filePath(), QString::fromLocal8Bit(std::strerror(error))));
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        m_size += static_cast<std::uint64_t>(written);
    }
    m_failureReported = false;
}

void RotatingFileWriter::rotate()
{
    const QString base = filePath();
    if (m_maxBackupCount == 0)
    {
        // Without backups the file is emptied in place and the descriptor stays valid. If that
        // fails, the file is reopened below.
        if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0)
        {
            m_size = 0;
            return;
        }
    }
    else
    {
        // Goes from the highest number down, as QFile::rename() does not overwrite. With three
        // backups, .3 is removed, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
        QFile::remove(base + QLatin1Char('.') + QString::number(m_maxBackupCount));
        for (int i = m_maxBackupCount - 1; i >= 1; --i)
        {
            const QString from = base + QLatin1Char('.') + QString::number(i);
            if (QFile::exists(from))
                QFile::rename(from, base + QLatin1Char('.') + QString::number(i + 1));
        }
        if (!QFile::rename(base, base + QStringLiteral(".1")))
        {
            reportFailure(QStringLiteral("Cannot rotate log file %1").arg(base));
            return; //< keeps appending to the file that is open
        }
    }

    QString errorText;
    // The old descriptor still refers to the renamed file, so a new one must be opened under the
    // base name.
    if (!openFile(&errorText))
        reportFailure(errorText);
}

void RotatingFileWriter::reportFailure(const QString& text)
{
    // One message per run of failures; a line written in full arms it again. It goes straight to
    // stderr because logging from inside write() would lock the outputs a second time.
    if (m_failureReported)
        return;
    m_failureReported = true;
    const QByteArray line = text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace vela::utils::log
