#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include "platform/utils/log/log.h"

namespace vela::test {

/**
 * Captures every log line written while it lives, at any level up to `level` (which it sets for
 * its lifetime). Waiting functions wait for the line itself, never for a fixed time.
 */
class LogCapture
{
public:
    explicit LogCapture(utils::log::Level level = utils::log::Level::verbose);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /** Lines written so far. */
    QList<QString> lines() const;

    /** Whether some line contains `text`. */
    bool contains(const QString& text) const;

    /** Number of lines that contain `text`. */
    int count(const QString& text) const;

    /** Waits until some line contains `text`; false when `timeout` passed first. */
    bool waitFor(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    void clear();

private:
    class Writer;
    std::shared_ptr<Writer> m_writer;
    utils::log::Level m_previousLevel;
};

} // namespace vela::test
