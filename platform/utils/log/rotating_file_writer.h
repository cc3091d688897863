#pragma once

#include <cstdint>
#include <mutex>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/utils/log/log.h"

namespace vela::utils::log {

/**
 * Writes log lines to DIR/NAME.log (never through a symbolic link) and rotates by size: a line that would take the file past
 * `maxFileSize` first moves NAME.log to NAME.log.1 (NAME.log.1 to NAME.log.2, ...; the oldest
 * beyond `maxBackupCount` is deleted; with a count of 0 the file is simply started again). A
 * maxFileSize of 0 never rotates. A line longer than maxFileSize gets a file of its own.
 *
 * Every line is written with one write() call, so a crash loses nothing already logged. When the
 * file cannot be written (or a rotation fails), one line says so on stderr and writing goes on
 * with whatever file is open. Thread-safe.
 */
class RotatingFileWriter: public AbstractWriter
{
public:
    RotatingFileWriter(QString dir, QString baseName, std::uint32_t maxFileSize, std::uint8_t maxBackupCount);
    ~RotatingFileWriter() override;

    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    /**
     * Creates the directory if needed and opens the file for appending. False (with a reason in
     * `errorText`) when it cannot.
     */
    bool open(QString* errorText);

    /**
     * Closes the file and opens DIR/NAME.log again: a new file when the one written so far was
     * renamed or removed (logrotate), the same one otherwise. False (with a reason in
     * `errorText`) when it cannot be opened; lines are then not written to any file until the next
     * successful open or rotation.
     */
    bool reopen(QString* errorText);

    void write(Level level, const QByteArray& line) override;

    /** DIR/NAME.log. */
    QString filePath() const;

    /** DIR. */
    const QString& directory() const { return m_dir; }

    /** DIR/NAME.log and the rotated files DIR/NAME.log.1 ... that exist now. */
    QStringList existingFilePaths() const;

private:
    bool openFile(QString* errorText);
    void rotate();
    void reportFailure(const QString& text);

    /** Directory of the files. */
    const QString m_dir;
    /** File name without ".log". */
    const QString m_baseName;
    /** Rotation threshold in bytes; 0 = never. */
    const std::uint32_t m_maxFileSize;
    /** Rotated files kept. */
    const std::uint8_t m_maxBackupCount;
    /** Guards the members below. */
    std::mutex m_mutex;
    /** Descriptor of the open file, or -1. */
    int m_fd = -1;
    /** Bytes in the open file. */
    std::uint64_t m_size = 0;
    /** Whether a failure has been reported since the last successful write (one line per streak). */
    bool m_failureReported = false;
};

} // namespace vela::utils::log
