/*
 * Turns a Redis URL into connection settings and back into text for logs. Parsing splits by scheme
 * into a TCP and a unix socket branch, which share the login decoding and the database check. The
 * first problem found ends it with a message in `error`, which must not be null; on success
 * `error` is left untouched.
 */
#include "redis_url.h"

#include <QtCore/QUrl>

namespace vela::redis {

namespace {

constexpr int kMaxDatabase = 1 << 20; //< far above Redis's own limit; keeps the number sane

bool readDatabase(const QString& text, int* database, QString* error)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // Accepts 0 to 1048576 inclusive; empty or non-numeric text fails the conversion.
    if (!ok || value < 0 || value > kMaxDatabase)
    {
        *error = QString("bad database number \"%1\"").arg(text);
        return false;
    }
    *database = value;
    return true;
}

} // namespace

std::optional<RedisUrl> RedisUrl::parse(const QString& text, QString* error)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
    {
        *error = "not a URL";
        return std::nullopt;
    }
    RedisUrl result;
    // Decoding the still-encoded form once, to bytes, lets escapes stand for delimiters or
    // non-UTF-8 bytes: `p%40ss` gives `p@ss`.
    result.user = QByteArray::fromPercentEncoding(url.userName(QUrl::FullyEncoded).toUtf8());
    result.password = QByteArray::fromPercentEncoding(url.password(QUrl::FullyEncoded).toUtf8());
    if (url.scheme() == "redis")
    {
        result.host = url.host();
        if (result.host.isEmpty())
        {
            *error = "no host";
            return std::nullopt;
        }
        // The default applies only when no port is written, so an explicit `:0` is rejected below.
        result.port = url.port(6379);
        if (result.port <= 0 || result.port > 65535)
        {
            *error = "bad port";
            return std::nullopt;
        }
        QString path = url.path();
        // `/3` selects database 3; no path, or `/` alone, leaves 0.
        if (path.startsWith('/'))
            path.remove(0, 1);
        if (!path.isEmpty() && !readDatabase(path, &result.database, error))
            return std::nullopt;
    }
    else if (url.scheme() == "unix")
    {
        result.unixSocketPath = url.path();
        if (!url.host().isEmpty() || !result.unixSocketPath.startsWith('/'))
        {
            *error = "a unix socket URL needs an absolute path (unix:///path)";
            return std::nullopt;
        }
        const QString query = url.query();
        if (!query.isEmpty())
        {
            if (!query.startsWith("db="))
            {
                *error = QString("unknown query \"%1\"").arg(query);
                return std::nullopt;
            }
            // Everything after `db=` must be the number, so `db=2&x=1` fails.
            if (!readDatabase(query.mid(3), &result.database, error))
                return std::nullopt;
        }
    }
    else
    {
        *error = QString("unknown scheme \"%1\" (redis:// or unix://)").arg(url.scheme());
        return std::nullopt;
    }
    return result;
}

QString RedisUrl::toLoggableString() const
{
    QString login;
    if (!user.isEmpty() || !password.isEmpty())
        login = QString::fromUtf8(user) + (password.isEmpty() ? "" : ":***") + "@";
    if (isUnixSocket())
        return QString("unix://%1%2?db=%3").arg(login, unixSocketPath).arg(database);
    const QString shownHost = host.contains(':') ? "[" + host + "]" : host;
    return QString("redis://%1%2:%3/%4").arg(login, shownHost).arg(port).arg(database);
}

} // namespace vela::redis
