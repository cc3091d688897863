#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace vela::utils {

/**
 * The settings reader of a service: an INI settings file combined with command-line pairs.
 *
 * Keys are "group/name". The file is UTF-8 text:
 *
 *   ; a comment line (also "#")
 *   [stun]
 *   addrToListenList = 0.0.0.0:3345,0.0.0.0:3346
 *   keepAliveOptions = "{ 10, 10, 3 }"
 *
 * gives "stun/addrToListenList" and "stun/keepAliveOptions". A name may itself contain "/"
 * ("tcpReverseRetryPolicy/maxCount" under [cloudConnect]). White space around names and values is
 * dropped; a value in double quotes is taken as written inside them (\" and \\ escape a quote and a
 * backslash), which is how an empty value or one with outer spaces is written. There are no
 * comments at the end of a line: a ";" after the "=" belongs to the value. A line before any
 * [group] gives a key without a group. A later line for the same key wins.
 *
 * On the command line, "-group/name value" gives the same key as the file does and wins over it.
 *
 * Values are text; the callers convert. Loading is not thread-safe; once loaded, the const
 * functions may be called from any thread.
 */
class KwSettings
{
public:
    KwSettings() = default;

    /**
     * Reads `path`. On failure (missing, unreadable, or a line that is neither a comment, a
     * [group] nor name=value) nothing is changed, false is returned and `errorText` (if not null)
     * tells why, with the line number for a syntax error.
     */
    bool loadFile(const QString& path, QString* errorText);

    /** Same as loadFile for text held in memory; `sourceName` is used in the error text. */
    bool loadText(const QByteArray& text, const QString& sourceName, QString* errorText);

    /**
     * Takes every pair "-group/name value" of the command line (argv[0] is the program and is
     * skipped); a pair's value wins over the file. Arguments that are not such pairs ("-e",
     * "--conf-file PATH", "--help") are left to the service base; the value after "--conf-file"
     * is never taken for a key. A key at the very end without a value is ignored.
     */
    void parseArgs(int argc, const char* const* argv);

    /** The value of `key` as text, or `defaultValue` when the key is not set anywhere. */
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    bool contains(const QString& key) const;

    /** Whether the value of `key` comes from a command-line pair (over any file value). */
    bool isFromCommandLine(const QString& key) const;

    /** Sets `key` over any file or command-line value (programmatic and test use). */
    void setValue(const QString& key, const QVariant& value);

    /** Every key that has a value, sorted. */
    QStringList allKeys() const;

    /**
     * While recording, every value() and contains() call is remembered with its key and default (first call per
     * key wins), in call order. The service base uses it to list every key in its help text.
     * Recording must not be on while other threads read the settings.
     */
    void setRecordingReads(bool enabled);
    QList<QPair<QString, QVariant>> recordedReads() const;

private:
    bool parseIni(const QByteArray& text, QMap<QString, QString>* out, QString* errorText) const;
    void recordRead(const QString& key, const QVariant& defaultValue) const;

    /** Values of the settings file. */
    QMap<QString, QString> m_fileValues;
    /** Values from command-line pairs; win over the file. */
    QMap<QString, QString> m_argValues;
    /** Values set by setValue(); win over both. */
    QMap<QString, QVariant> m_setValues;
    /** Whether value() calls are recorded. */
    bool m_recording = false;
    /** Keys read while recording, with their defaults, in first-read order. */
    mutable QList<QPair<QString, QVariant>> m_recordedReads;
};

} // namespace vela::utils

using KwSettings = vela::utils::KwSettings;
