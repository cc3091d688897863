#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <QtCore/QString>

#include "platform/utils/log/log.h"

namespace vela::utils { class KwSettings; }

namespace vela::utils::log {

/**
 * Where and how much a service logs. Keys, under a prefix ("log"):
 *
 * | key                   | field          | default                                           |
 * |-----------------------|----------------|---------------------------------------------------|
 * | log/logLevel          | level          | info (names, "DEBUG2", or numbers 1-7)           |
 * | log/logDir            | logDir         | "" = the data directory + "/log"; "-" = no file    |
 * | log/logBaseName       | logBaseName    | "" = the service's module name                     |
 * | log/maxFileSize       | maxFileSize    | 10M (bytes; K, M, G suffixes; 0 = no rotation)      |
 * | log/maxBackupCount    | maxBackupCount | 5 (rotated files kept, 0-255)                      |
 * | log/logToStderr       | toStderr       | true                                              |
 * | log/tagLevels         | tagLevels      | "" (e.g. "vela::hpm::StunServer=debug;vela::stun=verbose") |
 *
 * The defaults are the values the record holds when load() is called, so an owner can set its own
 * before loading. An unreadable value keeps the default and is reported at warning level.
 */
struct Settings
{
    static constexpr char kNoFileLogDir[] = "-";

    /** Lines up to this level are written. */
    Level level = Level::info;
    /** Directory of the log file; see the table. */
    QString logDir;
    /** File name without ".log"; see the table. */
    QString logBaseName;
    /** The file is rotated before it would grow past this many bytes; 0 = never. */
    std::uint32_t maxFileSize = 10 * 1024 * 1024;
    /** Rotated files kept as NAME.log.1 (newest) ... NAME.log.N. */
    std::uint8_t maxBackupCount = 5;
    /** Whether lines also go to stderr. */
    bool toStderr = true;
    /** Levels of particular tag prefixes (see log::setTagLevels()). */
    std::vector<std::pair<QString, Level>> tagLevels;

    void load(const KwSettings& settings, const QString& prefix = QStringLiteral("log"));

    /** Whether a log file is to be written at all. */
    bool isFileLogEnabled() const { return logDir != QLatin1String(kNoFileLogDir); }
};

} // namespace vela::utils::log
