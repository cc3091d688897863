/*
 * Counts lines per kind and window and reports the surplus as one line. admit() only decides and
 * counts, leaving the caller to write; flush() writes the report itself for a window that no
 * further line has closed. Each kind guards its counters with its own mutex, and registered kinds
 * form a linked list under a separate one.
 */
#include "rate_limited_log.h"

namespace vela::utils::log {

namespace {

/** Every registered kind; never destroyed, so kinds may go away in any order at exit. */
struct KindList
{
    std::mutex mutex;
    RateLimitedKind* first = nullptr;
};

KindList& kindList()
{
    static KindList* const instance = new KindList();
    return *instance;
}

} // namespace

RateLimitedKind::RateLimitedKind(
    const char* name,
    int linesPerWindow,
    std::chrono::milliseconds window,
    bool registerForFlush)
    :
    m_name(name),
    m_linesPerWindow(linesPerWindow > 0 ? linesPerWindow : 1),
    m_window(window),
    m_registered(registerForFlush)
{
    if (!m_registered)
        return;
    auto& list = kindList();
    std::lock_guard<std::mutex> lock(list.mutex);
    m_next = list.first;
    list.first = this;
}

RateLimitedKind::~RateLimitedKind()
{
    if (!m_registered)
        return;
    auto& list = kindList();
    std::lock_guard<std::mutex> lock(list.mutex);
    // Walks the links rather than the kinds, so the first kind is unlinked in the same way as a
    // later one.
    for (RateLimitedKind** link = &list.first; *link; link = &(*link)->m_next)
    {
        if (*link == this)
        {
            *link = m_next;
            break;
        }
    }
}

RateLimitedKind::Decision RateLimitedKind::admit(Level level, const Tag& tag, Clock::time_point now)
{
    Decision decision;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A window starts with its first line, not at fixed times. With a limit of 5, eight quick
    // lines give five written and three suppressed, and the first line after the window gets
    // suppressedBefore = 3 and opens the next window.
    if (m_linesInWindow > 0 && now - m_windowStart >= m_window)
    {
        decision.suppressedBefore = m_suppressed;
        m_suppressed = 0;
        m_linesInWindow = 0;
    }

    if (m_linesInWindow == 0)
    {
        m_windowStart = now;
        m_linesInWindow = 1;
        decision.write = true;
    }
    else if (m_linesInWindow < m_linesPerWindow)
    {
        ++m_linesInWindow;
        decision.write = true;
    }
    else
    {
        ++m_suppressed;
        m_suppressedLevel = level;
        const QByteArray tagText = tag.toString().toUtf8();
        m_suppressedTag.assign(tagText.constData(), static_cast<std::size_t>(tagText.size()));
    }
    return decision;
}

std::uint64_t RateLimitedKind::flush(Clock::time_point now)
{
    std::uint64_t count = 0;
    Level level = Level::info;
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_suppressed == 0 || now - m_windowStart < m_window)
            return 0;
        count = m_suppressed;
        level = m_suppressedLevel;
        tag = m_suppressedTag;
        m_suppressed = 0;
        // Zero means that no window is open, so the next line starts a fresh one.
        m_linesInWindow = 0;
    }
    // Written after m_mutex is released, so threads in admit() do not wait for the output.
    logForced(level, Tag(QString::fromStdString(tag)), suppressionText(count));
    return count;
}

QString RateLimitedKind::suppressionText(std::uint64_t count) const
{
    return QStringLiteral("%1 similar lines suppressed (%2)")
        .arg(static_cast<qulonglong>(count)).arg(QString::fromUtf8(m_name));
}

void flushSuppressedLines(RateLimitedKind::Clock::time_point now)
{
    // Under the list's lock, so that no kind goes away meanwhile. Writing a line never takes it.
    auto& list = kindList();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (RateLimitedKind* kind = list.first; kind; kind = kind->m_next)
        kind->flush(now);
}

} // namespace vela::utils::log
