#pragma once

// Lines that peers can make frequent (a registration, a refused request, a finished session) go
// through a rate-limited kind: at most a few lines of one kind per window, and the lines beyond
// are counted instead of written. The count is written as one line, "N similar lines suppressed
// (KIND)", when the next line of the kind is let through or, at the latest, at the next flush
// after the window has ended (the service's main loop flushes about once a second).
//
// A kind is an object of static storage duration, one per call site or family of lines, so the
// memory taken is fixed by the code, whatever the peers do:
//
//   static vela::utils::log::RateLimitedKind kRefusals("refused server requests");
//   VELA_LOG_LIMITED(kRefusals, Level::info, this, "Refused %1 from %2: %3", method, source, reason);
//
// Lines below the level in force are neither written nor counted.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <QtCore/QString>

#include "platform/utils/log/log.h"

namespace vela::utils::log {

class RateLimitedKind
{
public:
    using Clock = std::chrono::steady_clock;

    /** Lines of one kind written per window at most. */
    static constexpr int kDefaultLinesPerWindow = 5;
    static constexpr std::chrono::milliseconds kDefaultWindow{1000};

    /**
     * `name` (static text) appears in the suppression line. A kind made with the default limits
     * registers itself for flushSuppressedLines(); test kinds with their own limits may opt out.
     */
    explicit RateLimitedKind(
        const char* name,
        int linesPerWindow = kDefaultLinesPerWindow,
        std::chrono::milliseconds window = kDefaultWindow,
        bool registerForFlush = true);
    ~RateLimitedKind();

    RateLimitedKind(const RateLimitedKind&) = delete;
    RateLimitedKind& operator=(const RateLimitedKind&) = delete;

    /** What to do with one line that is due at `now`. */
    struct Decision
    {
        /** Lines suppressed in a window that has ended: write the suppression line first. */
        std::uint64_t suppressedBefore = 0;
        /** Whether the line itself is written. */
        bool write = false;
    };

    /** Counts the line against the window; `level` and `tag` are kept for a later flush. */
    Decision admit(Level level, const Tag& tag, Clock::time_point now = Clock::now());

    /**
     * Writes the suppression line of a window that has ended by `now`, if lines were suppressed
     * in it. Returns the number of lines it reported (0: nothing written).
     */
    std::uint64_t flush(Clock::time_point now = Clock::now());

    const char* name() const { return m_name; }

    /** "N similar lines suppressed (KIND)". */
    QString suppressionText(std::uint64_t count) const;

private:
    friend void flushSuppressedLines(Clock::time_point now);

    /** Name shown in the suppression line; static text. */
    const char* const m_name;
    /** Lines written per window at most. */
    const int m_linesPerWindow;
    /** Length of a window. */
    const std::chrono::milliseconds m_window;
    /** Whether the kind is in the process-wide list. */
    const bool m_registered;
    /** Guards the members below. */
    std::mutex m_mutex;
    /** Start of the current window; meaningless while m_linesInWindow is 0. */
    Clock::time_point m_windowStart;
    /** Lines written in the current window. */
    int m_linesInWindow = 0;
    /** Lines suppressed in the current window. */
    std::uint64_t m_suppressed = 0;
    /**
     * Level and tag of the last suppressed line, for the suppression line of a flush. The tag is
     * kept as its own bytes: a QString shared with the logging threads would be released by
     * whichever thread comes last.
     */
    Level m_suppressedLevel = Level::info;
    std::string m_suppressedTag;
    /** Next kind in the process-wide list (under the list's lock). */
    RateLimitedKind* m_next = nullptr;
};

/** Flushes every registered kind (see RateLimitedKind::flush()). Any thread. */
void flushSuppressedLines(RateLimitedKind::Clock::time_point now = RateLimitedKind::Clock::now());

} // namespace vela::utils::log

// The text is only built for a line that is let through.
#define VELA_LOG_LIMITED(kind, level, tagSource, ...) \
    do { \
        if (::vela::utils::log::mayBeLogged(level)) \
        { \
            const auto velaLogTag_ = ::vela::utils::log::makeTag(tagSource); \
            if (::vela::utils::log::isToBeLogged((level), velaLogTag_)) \
            { \
                const auto velaDecision_ = (kind).admit((level), velaLogTag_); \
                if (velaDecision_.suppressedBefore > 0) \
                { \
                    ::vela::utils::log::logForced((level), velaLogTag_, \
                        (kind).suppressionText(velaDecision_.suppressedBefore)); \
                } \
                if (velaDecision_.write) \
                { \
                    ::vela::utils::log::logForced( \
                        (level), velaLogTag_, ::vela::utils::log::format(__VA_ARGS__)); \
                } \
            } \
        } \
    } while (false)
