/*
 * Gives the PostgreSQL tests their server settings, a way to probe the server, and a private
 * schema per test. Settings come from environment variables with defaults, and connectionOptions()
 * turns them into options for the database layer under test. The probe and the schema statements
 * share withConnection, which opens a short-lived Qt connection of its own, while runPsql goes
 * through the external psql program and so sees only committed data.
 */
#include "tests/platform/utils/db/pg_test_environment.h"

#include <atomic>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>


namespace vela::test {

namespace {

// A variable that is set but empty counts as not set and gives the default.
QString environmentValue(const char* name, const QString& defaultValue)
{
    const QString value = QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(name));
    return value.isEmpty() ? defaultValue : value;
}

// The process id separates test processes, the counter separates calls within one, and the random
// part covers reused process ids. With process id 4242 the first schema name has 36 characters,
// below the 63 bytes PostgreSQL keeps of an identifier. The Id128 form has no braces or hyphens,
// so the name needs no quoting.
QString uniqueName(const char* prefix)
{
    static std::atomic<int> sequence{0};
    return QStringLiteral("%1_%2_%3_%4").arg(QString::fromLatin1(prefix))
        .arg(QCoreApplication::applicationPid())
        .arg(++sequence)
        .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
}

/** Runs `body` with a fresh connection on this thread; the connection is removed afterwards. */
template<typename Body>
bool withConnection(const PgTestEnvironment& environment, QString* errorText, Body body)
{
    const QString name = uniqueName("vela_pg_test_connection");
    // The inner block destroys the QSqlDatabase handle before removeDatabase(), which Qt requires;
    // a handle still alive would make it warn that the connection is in use.
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(environment.host);
        db.setPort(environment.port);
        db.setUserName(environment.user);
        db.setPassword(environment.password);
        db.setDatabaseName(environment.database);
        db.setConnectOptions(QStringLiteral("connect_timeout=5;options=-cclient_min_messages=warning"));
        // The handle is invalid when the Qt driver could not be loaded; testing this first keeps
        // that case apart from a server that refuses the connection.
        if (!db.isValid())
        {
            *errorText = QStringLiteral("the Qt PostgreSQL driver (QPSQL) is not available");
        }
        else if (!db.open())
        {
            *errorText = db.lastError().text();
        }
        else
        {
            ok = body(&db, errorText);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

PgTestEnvironment PgTestEnvironment::fromEnvironment()
{
    PgTestEnvironment environment;
    environment.host = environmentValue("VELA_TEST_PG_HOST", QStringLiteral("127.0.0.1"));
    environment.port = environmentValue("VELA_TEST_PG_PORT", QStringLiteral("5432")).toInt();
    environment.user = environmentValue("VELA_TEST_PG_USER", QStringLiteral("vela_test"));
    environment.password = environmentValue("VELA_TEST_PG_PASSWORD", QStringLiteral("vela_test_password"));
    environment.database = environmentValue("VELA_TEST_PG_DB", QStringLiteral("vela_test"));
    return environment;
}

bool PgTestEnvironment::isCi()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("CI")) == QLatin1String("true");
}

vela::utils::db::ConnectionOptions PgTestEnvironment::connectionOptions(const QString& schema) const
{
    vela::utils::db::ConnectionOptions options;
    options.driverType = vela::utils::db::RdbmsDriverType::postgresql;
    options.hostName = host;
    options.port = port;
    options.userName = user;
    options.password = password;
    options.dbName = database;
    options.connectOptions = QStringLiteral("connect_timeout=5");
    // Sent as a server option when connecting, so each connection made from these options, a
    // reopened one too, resolves unqualified table names in the schema.
    if (!schema.isEmpty())
        options.connectOptions += QStringLiteral(";options=-csearch_path=%1").arg(schema);
    return options;
}

bool PgTestEnvironment::serverAnswers(QString* errorText) const
{
    // The body has nothing to do: opening the connection is the probe.
    return withConnection(*this, errorText, [](QSqlDatabase*, QString*) { return true; });
}

QString PgTestEnvironment::description() const
{
    return QStringLiteral("%1:%2/%3 as %4").arg(host).arg(port).arg(database, user);
}

bool PgTestEnvironment::runPsql(const QString& sql, QString* output) const
{
    QProcess psql;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    // psql reads the password from its environment, which keeps it off the command line. With -w
    // it never prompts, so a missing password fails at once and does not wait for input.
    processEnvironment.insert(QStringLiteral("PGPASSWORD"), password);
    processEnvironment.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("5"));
    psql.setProcessEnvironment(processEnvironment);
    // -X skips the user's psqlrc, which could change the output the tests compare. Columns come
    // out separated by "|", one row per line.
    psql.start(QStringLiteral("psql"), {
        QStringLiteral("-X"), QStringLiteral("-w"), QStringLiteral("-At"), QStringLiteral("-v"),
        QStringLiteral("ON_ERROR_STOP=1"),
        QStringLiteral("-h"), host, QStringLiteral("-p"), QString::number(port),
        QStringLiteral("-U"), user, QStringLiteral("-d"), database, QStringLiteral("-c"), sql});
    // Also taken when psql could not be started or ran longer than 30 seconds.
    if (!psql.waitForFinished(30000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
    {
        *output = QStringLiteral("psql failed: %1 %2").arg(psql.errorString(),
            QString::fromUtf8(psql.readAllStandardError()));
        return false;
    }
    *output = QString::fromUtf8(psql.readAllStandardOutput());
    return true;
}

// A failure does not throw; callers have to check isCreated() and can read the reason from
// errorText().
PgTestSchema::PgTestSchema(const PgTestEnvironment& environment):
    m_environment(environment),
    m_name(uniqueName("vela_test_schema").toLower())
{
    m_created = execute(QStringLiteral("CREATE SCHEMA %1").arg(m_name));
}

PgTestSchema::~PgTestSchema()
{
    // CASCADE is needed because the schema still holds the tables the test made. A schema that was
    // never created is not dropped.
    if (m_created)
        execute(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(m_name));
}

bool PgTestSchema::execute(const QString& sql)
{
    return withConnection(m_environment, &m_errorText,
        [&sql](QSqlDatabase* db, QString* errorText)
        {
            // A schema name made by this class, never outside input.
            QSqlQuery query(*db);
            if (!query.exec(sql))
            {
                *errorText = query.lastError().text();
                return false;
            }
            return true;
        });
}

} // namespace vela::test
