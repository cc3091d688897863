/*
 * Turns stored settings into connection parameters and gives the executor the driver name, SQLite
 * path and log text it works with. Loading overlays the fields one by one, so what the caller set
 * beforehand survives wherever a key is absent or its driver or number is rejected. Driver names
 * pass through one tolerant parser on the way in and two fixed mappings on the way out, one for
 * log text and one for Qt.
 */
#include "platform/utils/db/connection_options.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include "platform/utils/kw_settings.h"
#include "platform/utils/log/log.h"

namespace vela::utils::db {

namespace {

const QString kDriverNameKey = QStringLiteral("db/driverName");
const QString kNameKey = QStringLiteral("db/name");
const QString kHostNameKey = QStringLiteral("db/hostName");
const QString kPortKey = QStringLiteral("db/port");
const QString kUserNameKey = QStringLiteral("db/userName");
const QString kPasswordKey = QStringLiteral("db/password");
const QString kConnectOptionsKey = QStringLiteral("db/connectOptions");
const QString kMaxConnectionsKey = QStringLiteral("db/maxConnections");

void readText(const KwSettings& settings, const QString& key, QString* field)
{
    if (settings.contains(key))
        *field = settings.value(key).toString();
}

/** Reads an integer in [minimum, maximum]; anything else keeps the field and logs a warning. */
void readInt(const KwSettings& settings, const QString& key, int minimum, int maximum, int* field)
{
    if (!settings.contains(key))
        return;

    const QString text = settings.value(key).toString().trimmed();
    bool ok = false;
    // Zero is also what toInt() returns on failure, and it is a valid port, so `ok` has to be
    // tested as well as the range. For the port, "70000" parses but exceeds 65535, while "abc"
    // fails to parse; both keep the old value.
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
    {
        VELA_WARNING(log::Tag::main(),
            "Ignoring setting %1: \"%2\" is not a number from %3 to %4. Keeping %5",
            key, text, minimum, maximum, *field);
        return;
    }
    *field = value;
}

} // namespace

QString toString(RdbmsDriverType type)
{
    switch (type)
    {
        case RdbmsDriverType::sqlite:
            return QStringLiteral("sqlite");
        case RdbmsDriverType::postgresql:
            return QStringLiteral("postgresql");
        case RdbmsDriverType::unknown:
            break;
    }
    return QStringLiteral("unknown");
}

QString qtDriverName(RdbmsDriverType type)
{
    switch (type)
    {
        case RdbmsDriverType::sqlite:
            return QStringLiteral("QSQLITE");
        case RdbmsDriverType::postgresql:
            return QStringLiteral("QPSQL");
        case RdbmsDriverType::unknown:
            break;
    }
    // The executor's start() tests for this empty text and refuses to create workers.
    return QString();
}

RdbmsDriverType driverTypeFromString(const QString& text)
{
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("qsqlite") || name == QLatin1String("sqlite") || name == QLatin1String("1"))
        return RdbmsDriverType::sqlite;
    if (name == QLatin1String("qpsql") || name == QLatin1String("postgresql")
        || name == QLatin1String("postgres") || name == QLatin1String("2"))
    {
        return RdbmsDriverType::postgresql;
    }
    return RdbmsDriverType::unknown;
}

void ConnectionOptions::loadFromSettings(const KwSettings& settings)
{
    if (settings.contains(kDriverNameKey))
    {
        const QString text = settings.value(kDriverNameKey).toString();
        const RdbmsDriverType type = driverTypeFromString(text);
        if (type == RdbmsDriverType::unknown)
        {
            VELA_WARNING(log::Tag::main(),
                "Ignoring setting %1: unknown SQL driver \"%2\". Keeping %3",
                kDriverNameKey, text, driverType);
        }
        else
        {
            driverType = type;
        }
    }

    readText(settings, kNameKey, &dbName);
    readText(settings, kHostNameKey, &hostName);
    readInt(settings, kPortKey, 0, 65535, &port);
    readText(settings, kUserNameKey, &userName);
    // Must stay with readText(), which logs nothing; readInt() echoes a rejected value into the
    // log.
    readText(settings, kPasswordKey, &password);
    readText(settings, kConnectOptionsKey, &connectOptions);
    readInt(settings, kMaxConnectionsKey, 1, kMaxConnectionCountLimit, &maxConnectionCount);
}

QString ConnectionOptions::sqliteFilePath() const
{
    // An empty name stays empty so that start() can report it; joined to the directory it would
    // look like a configured path. With dataDirectory "/data", "a.db" becomes "/data/a.db".
    if (dbName.isEmpty() || QDir::isAbsolutePath(dbName) || dataDirectory.isEmpty()
        || dbName == QLatin1String(":memory:"))
    {
        return dbName;
    }
    return QDir(dataDirectory).filePath(dbName);
}

QString ConnectionOptions::toString() const
{
    if (driverType == RdbmsDriverType::sqlite)
        return QStringLiteral("sqlite file %1").arg(sqliteFilePath());

    // The multi-argument arg() substitutes in a single pass, so a "%3" inside a database name is
    // not expanded. The free toString() needs its qualification because this member hides it.
    return QStringLiteral("%1 database %2 at %3:%4 as user %5")
        .arg(vela::utils::db::toString(driverType), dbName, hostName,
            port > 0 ? QString::number(port) : QStringLiteral("default port"),
            userName.isEmpty() ? QStringLiteral("(default)") : userName);
}

// Compares the fields as stored, not the resolved path: "/data/a.db" and "a.db" with dataDirectory
// "/data" differ. A new field must be added here too.
bool ConnectionOptions::operator==(const ConnectionOptions& other) const
{
    return driverType == other.driverType
        && dbName == other.dbName
        && hostName == other.hostName
        && port == other.port
        && userName == other.userName
        && password == other.password
        && connectOptions == other.connectOptions
        && maxConnectionCount == other.maxConnectionCount
        && dataDirectory == other.dataDirectory;
}

} // namespace vela::utils::db
