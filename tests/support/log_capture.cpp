/*
 * Keeps log lines in memory through a writer that is registered with the logging module while a
 * capture lives. Logging threads append under the writer's mutex and signal its condition, and the
 * query methods take the same mutex, so both may run at once. The maximum level is shared by the
 * whole process, so overlapping captures must end in reverse order to restore it correctly.
 */
#include "log_capture.h"

namespace vela::test {

class LogCapture::Writer: public utils::log::AbstractWriter
{
public:
    void write(utils::log::Level, const QByteArray& line) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(QString::fromUtf8(line).trimmed());
        }
        // Signalled after the inner scope has released the mutex, so a woken waiter can take it at
        // once.
        condition.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable condition;
    QList<QString> lines;
};

LogCapture::LogCapture(utils::log::Level level):
    m_writer(std::make_shared<Writer>()),
    m_previousLevel(utils::log::maxLevel())
{
    utils::log::setMaxLevel(level);
    utils::log::addWriter(m_writer);
}

LogCapture::~LogCapture()
{
    utils::log::removeWriter(m_writer);
    utils::log::setMaxLevel(m_previousLevel);
}

QList<QString> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_writer->mutex);
    // A list of its own: a shared copy would let the writer grow the list in place (Qt tests
    // sharing with a relaxed load) while the caller still reads it.
    QList<QString> result;
    result.reserve(m_writer->lines.size());
    for (const auto& line: m_writer->lines)
        result.push_back(line);
    return result;
}

bool LogCapture::contains(const QString& text) const
{
    return count(text) > 0;
}

int LogCapture::count(const QString& text) const
{
    std::lock_guard<std::mutex> lock(m_writer->mutex);
    int result = 0;
    for (const auto& line: m_writer->lines)
    {
        if (line.contains(text))
            ++result;
    }
    return result;
}

bool LogCapture::waitFor(const QString& text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_writer->mutex);
    // The condition is tested before sleeping, so a line captured earlier, and not cleared, ends
    // the wait immediately.
    return m_writer->condition.wait_for(lock, timeout,
        [&]()
        {
            for (const auto& line: m_writer->lines)
            {
                if (line.contains(text))
                    return true;
            }
            return false;
        });
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_writer->mutex);
    m_writer->lines.clear();
}

} // namespace vela::test
