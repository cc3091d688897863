#pragma once

// Logging of the whole process.
//
// A line is written when its level is not above maxLevel(). Lines are built from a format text with
// positional placeholders ("%1", "%2", ...) filled in order, lowest placeholder first, as
// QString::arg does. Every line carries an ISO-8601 UTC time with milliseconds, the thread, the
// level, a tag and the text:
//
//   2026-12-22T16:43:50.123Z 140234 INFO    vela::hpm::StunServer(0x55d0c8a0) STUN Server is listening ...
//
// Usage:
//   VELA_INFO(this, "Peer %1 has disconnected", hostName);
//   VELA_ERROR(vela::utils::log::Tag::main(), "Failed to bind to address %1. %2", endpoint, text);

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::utils::log {

enum class Level: int
{
    undefined = 0,
    none = 1,
    always = 2,
    error = 3,
    warning = 4,
    info = 5,
    debug = 6,
    verbose = 7,
};

/** Text of a level as written in log lines and accepted by levelFromString(). */
QString toString(Level level);

/**
 * Reads a level: a name (none, always, error, warning, info, debug, verbose; "DEBUG2" is verbose),
 * case-insensitive, or its number. Gives Level::undefined for anything else.
 */
Level levelFromString(const QString& text);

/** The level up to which lines are written (default: info). */
Level maxLevel();
void setMaxLevel(Level level);

/** Tag of a line: "%1(0x%2)" for an object (class name, address in hexadecimal), or a fixed text. */
class Tag
{
public:
    Tag();
    explicit Tag(QString text);

    template<typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, char>>>
    Tag(const T* object): m_text(objectTag(typeid(*object), object)) {}

    const QString& toString() const { return m_text; }

    /** The tag of lines that come from no particular object. */
    static const Tag& main();

    static QString objectTag(const std::type_info& type, const void* address);

private:
    QString m_text;
};

/** Where lines go. The default output is stderr only. */
class AbstractWriter
{
public:
    virtual ~AbstractWriter() = default;
    virtual void write(Level level, const QByteArray& line) = 0;
};

/**
 * Replaces the outputs: lines go to stderr when `toStderr`, and to each extra writer.
 * Thread-safe; lines written concurrently never interleave.
 */
void setOutputs(bool toStderr, std::vector<std::shared_ptr<AbstractWriter>> writers);

/** Switches the stderr output alone, keeping the writers. */
void setToStderr(bool toStderr);
bool isToStderr();

/** Adds one more writer (tests use this to capture lines). */
void addWriter(std::shared_ptr<AbstractWriter> writer);
void removeWriter(const std::shared_ptr<AbstractWriter>& writer);

/**
 * Levels for particular tags: a line whose tag text starts with one of the prefixes is written up
 * to that prefix's level instead of maxLevel() (the longest matching prefix wins). For example
 * { "vela::hpm::StunServer", debug } logs the STUN server at debug level and everything else at the
 * global level. An empty list (the default) removes every tag level.
 */
void setTagLevels(std::vector<std::pair<QString, Level>> levels);

/**
 * Reads tag levels from "prefix=level;prefix2=level2" (levels as levelFromString() reads them).
 * False, with the offending entry in `errorText`, when an entry cannot be read.
 */
bool parseTagLevels(const QString& text, std::vector<std::pair<QString, Level>>* levels, QString* errorText);

/** Cheap check before a tag is built: false when no line of `level` can be written for any tag. */
bool mayBeLogged(Level level);

/** Whether a line of `level` from `tag` is written: maxLevel() or the tag's own level. */
bool isToBeLogged(Level level, const Tag& tag = Tag::main());

/**
 * Text that a peer sent, made safe for one log line: control characters (line breaks included)
 * become '?', and more than `maxLength` characters are cut, with "..." after them.
 */
QString printable(const QByteArray& peerText, int maxLength = 128);

/** Writes the line whatever the level; the level is still printed. */
void logForced(Level level, const Tag& tag, const QString& text);

// ------------------------------------------------------------------------------------------------
// Turning arguments into text.

namespace detail {

template<typename T, typename = void>
struct HasToString: std::false_type {};

template<typename T>
struct HasToString<T, std::void_t<decltype(std::declval<const T&>().toString())>>: std::true_type {};

template<typename T, typename = void>
struct HasFreeToString: std::false_type {};

template<typename T>
struct HasFreeToString<T, std::void_t<decltype(toString(std::declval<const T&>()))>>: std::true_type {};

} // namespace detail

inline QString toLogString(const QString& value) { return value; }
inline QString toLogString(const QByteArray& value) { return QString::fromUtf8(value); }
inline QString toLogString(const std::string& value) { return QString::fromStdString(value); }
inline QString toLogString(const char* value) { return QString::fromUtf8(value); }
inline QString toLogString(char* value) { return QString::fromUtf8(value); }
inline QString toLogString(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString toLogString(QChar value) { return QString(value); }

template<typename T>
QString toLogString(const T& value)
{
    if constexpr (std::is_enum_v<T>)
    {
        if constexpr (detail::HasFreeToString<T>::value)
            return toLogString(toString(value));
        else
            return QString::number(static_cast<std::underlying_type_t<T>>(value));
    }
    else if constexpr (std::is_arithmetic_v<T>)
    {
        return QString::number(value);
    }
    else if constexpr (std::is_pointer_v<T>)
    {
        return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(value), 16);
    }
    else if constexpr (detail::HasToString<T>::value)
    {
        return toLogString(value.toString());
    }
    else
    {
        static_assert(detail::HasFreeToString<T>::value, "No text form for this log argument");
        return toLogString(toString(value));
    }
}

/** Fills "%1", "%2", ... of `format` with the arguments in order. */
inline QString format(const QString& format) { return format; }
inline QString format(const char* text) { return QString::fromUtf8(text); }

template<typename... Args>
QString format(const QString& format, const Args&... args)
{
    return format.arg(toLogString(args)...);
}

template<typename... Args>
QString format(const char* text, const Args&... args)
{
    return QString::fromUtf8(text).arg(toLogString(args)...);
}

inline Tag makeTag(const Tag& tag) { return tag; }

template<typename T>
Tag makeTag(const T* object) { return Tag(object); }

} // namespace vela::utils::log

// The tag (a demangled class name) and the text are only built for lines that may be written.
#define VELA_LOG(level, tagSource, ...) \
    do { \
        if (::vela::utils::log::mayBeLogged(level)) \
        { \
            const auto velaLogTag_ = ::vela::utils::log::makeTag(tagSource); \
            if (::vela::utils::log::isToBeLogged((level), velaLogTag_)) \
            { \
                ::vela::utils::log::logForced( \
                    (level), velaLogTag_, ::vela::utils::log::format(__VA_ARGS__)); \
            } \
        } \
    } while (false)

#define VELA_ALWAYS(tag, ...) VELA_LOG(::vela::utils::log::Level::always, tag, __VA_ARGS__)
#define VELA_ERROR(tag, ...) VELA_LOG(::vela::utils::log::Level::error, tag, __VA_ARGS__)
#define VELA_WARNING(tag, ...) VELA_LOG(::vela::utils::log::Level::warning, tag, __VA_ARGS__)
#define VELA_INFO(tag, ...) VELA_LOG(::vela::utils::log::Level::info, tag, __VA_ARGS__)
#define VELA_DEBUG(tag, ...) VELA_LOG(::vela::utils::log::Level::debug, tag, __VA_ARGS__)
#define VELA_VERBOSE(tag, ...) VELA_LOG(::vela::utils::log::Level::verbose, tag, __VA_ARGS__)
