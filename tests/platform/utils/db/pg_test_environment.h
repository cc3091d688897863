#pragma once

// Where the PostgreSQL tests find their server (scripts/start-services.sh sets one up):
//
//   VELA_TEST_PG_HOST      default 127.0.0.1
//   VELA_TEST_PG_PORT      default 5432
//   VELA_TEST_PG_USER      default vela_test
//   VELA_TEST_PG_PASSWORD  default vela_test_password
//   VELA_TEST_PG_DB        default vela_test
//
// When no server answers, the tests skip themselves, except when CI is "true": then they fail.
// Each test works in a schema of its own (PgTestSchema), dropped at the end, so tests may run in
// parallel against one database.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/utils/db/connection_options.h"

namespace vela::test {

struct PgTestEnvironment
{
    /** Server host. */
    QString host;
    /** Server port. */
    int port = 5432;
    /** Login of the test role. */
    QString user;
    /** Password of the test role. */
    QString password;
    /** Database the test role owns. */
    QString database;

    static PgTestEnvironment fromEnvironment();

    /** Whether CI is "true", where a missing server is a failure. */
    static bool isCi();

    /** Options for the vela_db layer; `schema`, when given, becomes the search path. */
    vela::utils::db::ConnectionOptions connectionOptions(const QString& schema = QString()) const;

    /** Opens and closes one connection; false with the reason when the server does not answer. */
    bool serverAnswers(QString* errorText) const;

    /** "host:port/database as user", for messages. */
    QString description() const;

    /**
     * Runs psql with `sql` (-At: unaligned, tuples only) and returns its output; false with the
     * error text when psql fails.
     */
    bool runPsql(const QString& sql, QString* output) const;
};

/** A schema with a unique name, created on construction and dropped with everything in it. */
class PgTestSchema
{
public:
    explicit PgTestSchema(const PgTestEnvironment& environment);
    ~PgTestSchema();

    PgTestSchema(const PgTestSchema&) = delete;
    PgTestSchema& operator=(const PgTestSchema&) = delete;

    bool isCreated() const { return m_created; }
    const QString& name() const { return m_name; }
    const QString& errorText() const { return m_errorText; }

private:
    bool execute(const QString& sql);

    /** The server. */
    const PgTestEnvironment m_environment;
    /** Unique schema name. */
    QString m_name;
    /** Whether creation succeeded. */
    bool m_created = false;
    /** Why creation failed. */
    QString m_errorText;
};

} // namespace vela::test

/**
 * At the start of a PostgreSQL test: skips it with a clear message when no server answers, or
 * fails it when CI is "true".
 */
#define VELA_REQUIRE_POSTGRESQL(environment) \
    do { \
        QString velaPgError_; \
        if (!(environment).serverAnswers(&velaPgError_)) \
        { \
            if (::vela::test::PgTestEnvironment::isCi()) \
                FAIL() << "PostgreSQL at " << (environment).description().toStdString() \
                    << " does not answer (CI=true): " << velaPgError_.toStdString(); \
            GTEST_SKIP() << "PostgreSQL at " << (environment).description().toStdString() \
                << " does not answer; run scripts/start-services.sh or set VELA_TEST_PG_*: " \
                << velaPgError_.toStdString(); \
        } \
    } while (false)
