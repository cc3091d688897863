/*
 * Decides whether a line is due, builds it and hands it to stderr and the registered writers,
 * using state shared by the whole process. Through VELA_LOG a line passes mayBeLogged(), which
 * reads just two atomics, then isToBeLogged(), which weighs the tag levels, and then logForced(),
 * which checks no level itself. The tag levels and the outputs each have their own mutex, so both
 * can be changed while other threads log.
 */
#include "log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cxxabi.h>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <QtCore/QStringList>

namespace vela::utils::log {

namespace {

std::atomic<int> g_maxLevel{static_cast<int>(Level::info)};
/** The highest level of any tag level; 0 without tag levels. */
std::atomic<int> g_maxTagLevel{0};

struct TagLevels
{
    std::mutex mutex;
    std::vector<std::pair<QString, Level>> levels;
};

TagLevels& tagLevels()
{
    // Allocated and never deleted, so a tag check made during exit still finds a live mutex.
    static TagLevels* const instance = new TagLevels();
    return *instance;
}

struct Outputs
{
    std::mutex mutex;
    bool toStderr = true;
    std::vector<std::shared_ptr<AbstractWriter>> writers;
};

Outputs& outputs()
{
    // Never destroyed: lines may still be written while static objects go away.
    static Outputs* const instance = new Outputs();
    return *instance;
}

long currentThreadId()
{
    // Cached per thread, so the system call is made once for a thread and not for each line.
    thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
    return id;
}

QByteArray timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // Seconds and the remainder come from one reading of the clock, so they cannot disagree: 1500
    // ms gives second 1 and ".500".
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char buffer[40];
    const int length = std::snprintf(
        buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return QByteArray(buffer, length);
}

// Names are padded to seven characters, the length of "WARNING" and "VERBOSE", so that the tags
// after them line up.
const char* paddedLevelName(Level level)
{
    switch (level)
    {
        case Level::always: return "ALWAYS ";
        case Level::error: return "ERROR  ";
        case Level::warning: return "WARNING";
        case Level::info: return "INFO   ";
        case Level::debug: return "DEBUG  ";
        case Level::verbose: return "VERBOSE";
        default: return "NONE   ";
    }
}

} // namespace

QString toString(Level level)
{
    switch (level)
    {
        case Level::undefined: return QStringLiteral("undefined");
        case Level::none: return QStringLiteral("none");
        case Level::always: return QStringLiteral("always");
        case Level::error: return QStringLiteral("error");
        case Level::warning: return QStringLiteral("warning");
        case Level::info: return QStringLiteral("info");
        case Level::debug: return QStringLiteral("debug");
        case Level::verbose: return QStringLiteral("verbose");
    }
    // Reached only by a value outside the enumeration, such as a cast integer.
    return QStringLiteral("undefined");
}

Level levelFromString(const QString& text)
{
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("none")) return Level::none;
    if (name == QLatin1String("always")) return Level::always;
    if (name == QLatin1String("error")) return Level::error;
    if (name == QLatin1String("warning")) return Level::warning;
    if (name == QLatin1String("info")) return Level::info;
    if (name == QLatin1String("debug")) return Level::debug;
    if (name == QLatin1String("verbose") || name == QLatin1String("debug2")) return Level::verbose;

    bool ok = false;
    const int number = name.toInt(&ok);
    // Numbers run from 1 (none) to 7 (verbose): "5" gives info, while "0" and "8" are refused like
    // unknown names.
    if (ok && number >= static_cast<int>(Level::none) && number <= static_cast<int>(Level::verbose))
        return static_cast<Level>(number);
    return Level::undefined;
}

Level maxLevel()
{
    // Relaxed order is enough because no other data is published through this value; a thread may
    // briefly still see the old level.
    return static_cast<Level>(g_maxLevel.load(std::memory_order_relaxed));
}

void setMaxLevel(Level level)
{
    g_maxLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

Tag::Tag(): m_text(QStringLiteral("main"))
{
}

Tag::Tag(QString text): m_text(std::move(text))
{
}

const Tag& Tag::main()
{
    static const Tag* const tag = new Tag();
    return *tag;
}

QString Tag::objectTag(const std::type_info& type, const void* address)
{
    int status = 0;
    // The demangler allocates the result with malloc, so it has to be released with free, which
    // also accepts the null of a failed call.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = (status == 0 && demangled) ? QString::fromUtf8(demangled) : QString::fromUtf8(type.name());
    std::free(demangled);
    return QStringLiteral("%1(0x%2)").arg(name, QString::number(reinterpret_cast<quintptr>(address), 16));
}

void setOutputs(bool toStderr, std::vector<std::shared_ptr<AbstractWriter>> writers)
{
    auto& out = outputs();
    // Writers dropped by the assignment may be destroyed under this lock, so a writer's destructor
    // must not log.
    std::lock_guard<std::mutex> lock(out.mutex);
    out.toStderr = toStderr;
    out.writers = std::move(writers);
}

void setToStderr(bool toStderr)
{
    auto& out = outputs();
    std::lock_guard<std::mutex> lock(out.mutex);
    out.toStderr = toStderr;
}

bool isToStderr()
{
    auto& out = outputs();
    std::lock_guard<std::mutex> lock(out.mutex);
    return out.toStderr;
}

void addWriter(std::shared_ptr<AbstractWriter> writer)
{
    auto& out = outputs();
    std::lock_guard<std::mutex> lock(out.mutex);
    out.writers.push_back(std::move(writer));
}

void removeWriter(const std::shared_ptr<AbstractWriter>& writer)
{
    auto& out = outputs();
    std::lock_guard<std::mutex> lock(out.mutex);
    for (auto it = out.writers.begin(); it != out.writers.end(); ++it)
    {
        // Removes the first match only: a writer added twice stays registered once. The loop ends
        // here because erase() invalidates the iterator.
        if (*it == writer)
        {
            out.writers.erase(it);
            return;
        }
    }
}

void setTagLevels(std::vector<std::pair<QString, Level>> levels)
{
    auto& tags = tagLevels();
    std::lock_guard<std::mutex> lock(tags.mutex);
    // Levels of debug (6) and error (3) give 6; an empty list gives 0, which turns the tag lookup
    // off. The maximum is taken before the list is moved from and stored under the lock, so
    // concurrent calls cannot leave it paired with another call's list.
    int maxTagLevel = 0;
    for (const auto& entry: levels)
        maxTagLevel = std::max(maxTagLevel, static_cast<int>(entry.second));
    tags.levels = std::move(levels);
    g_maxTagLevel.store(maxTagLevel, std::memory_order_relaxed);
}

bool parseTagLevels(const QString& text, std::vector<std::pair<QString, Level>>* levels, QString* errorText)
{
    // Collected apart, so `levels` stays untouched when a later entry fails.
    std::vector<std::pair<QString, Level>> result;
    for (const QString& rawEntry: text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
    {
        const QString entry = rawEntry.trimmed();
        if (entry.isEmpty())
            continue;
        // The last '=' divides the entry, so a prefix may itself contain one: "a=b=debug" sets
        // debug for "a=b". An entry without '=' or with nothing before it is refused.
        const int equals = entry.lastIndexOf(QLatin1Char('='));
        const QString prefix = equals > 0 ? entry.left(equals).trimmed() : QString();
        const Level level = equals > 0 ? levelFromString(entry.mid(equals + 1)) : Level::undefined;
        if (prefix.isEmpty() || level == Level::undefined)
        {
            if (errorText)
                *errorText = entry;
            return false;
        }
        result.emplace_back(prefix, level);
    }
    *levels = std::move(result);
    return true;
}

bool mayBeLogged(Level level)
{
    // May let through more than is written. With a global level of info and one tag at debug,
    // debug lines of every tag pass here and isToBeLogged() sorts them out.
    const int value = static_cast<int>(level);
    return value > static_cast<int>(Level::none)
        && (value <= g_maxLevel.load(std::memory_order_relaxed)
            || value <= g_maxTagLevel.load(std::memory_order_relaxed));
}

bool isToBeLogged(Level level, const Tag& tag)
{
    // Without this test both values would pass the comparisons below, being smaller than any real
    // level.
    if (level == Level::undefined || level == Level::none)
        return false;
    if (g_maxTagLevel.load(std::memory_order_relaxed) > 0)
    {
        auto& tags = tagLevels();
        std::lock_guard<std::mutex> lock(tags.mutex);
        // Starts below zero so that an empty prefix, which matches every tag, can still win over
        // no match. Only a strictly longer prefix replaces a match, so the first of two equal
        // prefixes counts.
        int matchLength = -1;
        Level tagLevel = Level::undefined;
        for (const auto& entry: tags.levels)
        {
            if (entry.first.size() > matchLength && tag.toString().startsWith(entry.first))
            {
                matchLength = entry.first.size();
                tagLevel = entry.second;
            }
        }
        // A matching tag level replaces the global one in both directions: a tag at error (3)
        // loses its info (5) lines even when the global level is info.
        if (matchLength >= 0)
            return static_cast<int>(level) <= static_cast<int>(tagLevel);
    }
    return static_cast<int>(level) <= g_maxLevel.load(std::memory_order_relaxed);
}

QString printable(const QByteArray& peerText, int maxLength)
{
    // Decoded before cutting, so the limit counts QString characters, not bytes, and no UTF-8
    // sequence is split. With a limit of 128 a cut text ends up 131 long, dots included.
    QString text = QString::fromUtf8(peerText);
    const bool cut = text.size() > maxLength;
    if (cut)
        text.truncate(maxLength);
    for (QChar& c: text)
    {
        // The two Unicode separators are tested by name because they do not belong to the control
        // category.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    }
    if (cut)
        text += QStringLiteral("...");
    return text;
}

void logForced(Level level, const Tag& tag, const QString& text)
{
    QByteArray line;
    // The 64 bytes cover the time, thread number, level, spaces and line break. Text outside ASCII
    // may need more, and the array then grows.
    line.reserve(64 + tag.toString().size() + text.size());
    line += timestamp();
    line += ' ';
    line += QByteArray::number(static_cast<qlonglong>(currentThreadId()));
    line += ' ';
    line += paddedLevelName(level);
    line += ' ';
    line += tag.toString().toUtf8();
    line += ' ';
    line += text.toUtf8();
    line += '\n';

    auto& out = outputs();
    // Taken only once the line is complete, so threads wait for output, not for formatting. It
    // stays held while the writers run: a writer that logs or changes the outputs from write()
    // would deadlock.
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.toStderr)
    {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
    for (const auto& writer: out.writers)
        writer->write(level, line);
}

} // namespace vela::utils::log
