#pragma once

#include <optional>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::redis {

/**
 * Where a Redis server is and how to log in: `redis://[[user]:password@]host[:port][/db]` (port
 * 6379, db 0 by default; an IPv6 host in brackets) or `unix://[[user]:password@]/path[?db=N]`.
 * Percent-escapes in the user and password are decoded.
 */
struct RedisUrl
{
    QString host; //< empty for a unix socket
    int port = 6379;
    QString unixSocketPath; //< empty for TCP
    QByteArray user; //< empty: the default user (AUTH with the password only)
    QByteArray password; //< empty: no AUTH
    int database = 0;

    /** Reads `text`; no value with `error` set when it is not a valid Redis URL. */
    static std::optional<RedisUrl> parse(const QString& text, QString* error);

    bool isUnixSocket() const { return !unixSocketPath.isEmpty(); }

    /** The URL for log lines: the password never appears (shown as "***"). */
    QString toLoggableString() const;
};

} // namespace vela::redis
